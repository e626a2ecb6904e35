// The main window's page script: runs at the start of every page of the main window's top frame,
// before the page's own scripts. The values in /*...*/ markers are written in once, at start-up,
// as JSON text.
(function () {
  if (window.top !== window) return;
  const TARGET = /*TARGET*/;
  const FIRST_RUN = /*FIRST_RUN*/;
  const MENU_SHORTCUTS = /*MENU_SHORTCUTS*/;
  const VERSION = /*VERSION*/;
  const LIVE_HOST = /*LIVE_HOST*/;
  const SOLUTIONS_HOST = /*SOLUTIONS_HOST*/;
  const LEDRA_HOSTS = /*LEDRA_HOSTS*/;
  const LOCAL_SCHEME = /*LOCAL_SCHEME*/;

  // The Strell watcher's clock and limits.
  const CHECK_INTERVAL_MS = 30000;
  const FIRST_CHECK_MS = 4000;
  const RECENT_MS = 15 * 60 * 1000;
  const BULK_UNSEEN = 25;
  const MAX_REPORTED = 20;
  const SEEN_CAP = 2000;
  const PAPERWORK_MS = 2 * 86400000;
  const SEEN_KEY = "cv-desktop:strell-seen";
  const KEEP_AWAKE_LOCK = "cv-desktop:keep-awake";

  window.__CV_DESKTOP__ = {
    target: TARGET,
    firstRun: FIRST_RUN,
    menuShortcuts: MENU_SHORTCUTS,
    version: VERSION,
    updater: true,
    computer: true,
    desk: true,
  };

  // The page's own scripts run after this one and may replace these; the watcher keeps the
  // originals.
  const pageFetch = window.fetch.bind(window);
  const storage = (() => {
    try {
      return window.localStorage;
    } catch (e) {
      return null;
    }
  })();

  // Commands go through the program's bridge; without one (an ordinary browser) they do nothing.
  const invoke = (command, args) =>
    window.vellora ? window.vellora.invoke(command, args || {}) : Promise.resolve(null);

  // The browser's own menu is only useful for editing and for copying a selection.
  const EDITABLE = 'input, textarea, select, [contenteditable=""], [contenteditable="true"]';
  window.addEventListener(
    "contextmenu",
    (event) => {
      const target = event.target;
      const editable =
        target !== null &&
        typeof target === "object" &&
        target.nodeType === Node.ELEMENT_NODE &&
        target.closest(EDITABLE) !== null;
      const selection = window.getSelection ? String(window.getSelection()).trim() : "";
      if (!editable && selection === "") event.preventDefault();
    },
    true,
  );

  if (location.protocol === LOCAL_SCHEME + ":") return;

  const target = new URL(TARGET);

  // Pages of the earlier address move to the live workspace. Sign-in returns still arrive there
  // under /api/, and the workspace passes them on itself.
  if (
    target.hostname === LIVE_HOST &&
    location.protocol === "https:" &&
    location.hostname === SOLUTIONS_HOST &&
    !location.pathname.startsWith("/api/")
  ) {
    location.replace("https://" + LIVE_HOST + location.pathname + location.search + location.hash);
    return;
  }

  // Watch the workspace the window started at, and the other built-in workspaces when the person
  // reaches them inside the window; no other site.
  const watched =
    location.origin === target.origin ||
    (location.protocol === "https:" && LEDRA_HOSTS.includes(location.hostname));
  if (!watched) return;

  if (MENU_SHORTCUTS) {
    window.print = () => {
      invoke("print_page").catch(() => {});
    };
  }

  // The window's look follows the page.
  let lastNight = null;
  const reportTheme = () => {
    const root = document.documentElement;
    const night = root !== null && root.getAttribute("data-theme") === "night";
    if (night === lastNight) return;
    lastNight = night;
    invoke("page_theme", { night }).catch(() => {});
  };
  const watchTheme = () => {
    if (document.documentElement === null) return;
    new MutationObserver(reportTheme).observe(document.documentElement, {
      attributes: true,
      attributeFilter: ["data-theme"],
    });
  };
  const onLoaded = () => {
    watchTheme();
    reportTheme();
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", onLoaded);
  else onLoaded();

  // A page that holds a lock is neither frozen nor discarded, so the checks go on while the window
  // is hidden in the tray.
  if (navigator.locks && typeof navigator.locks.request === "function") {
    navigator.locks.request(KEEP_AWAKE_LOCK, () => new Promise(() => {})).catch(() => {});
  }

  // undefined: not decided yet; then true (signed in) or false (signed out).
  let signedIn = undefined;
  const readSeen = () => {
    try {
      const text = storage === null ? null : storage.getItem(SEEN_KEY);
      if (text === null) return null;
      const list = JSON.parse(text);
      return Array.isArray(list) ? list : null;
    } catch (e) {
      return null;
    }
  };
  const saveSeen = (list) => {
    if (storage === null) throw new Error("no page storage");
    storage.setItem(SEEN_KEY, JSON.stringify(list));
  };
  let seen = readSeen();

  const present = (value) => value !== undefined && value !== null && value !== "";
  const isSample = (ticket) => {
    const n = Number(ticket.sample);
    return !Number.isNaN(n) && n !== 0;
  };
  const isRecent = (ticket, now) => {
    const cutoffDay = new Date(now - PAPERWORK_MS).toISOString().slice(0, 10);
    if (present(ticket.work_date) && String(ticket.work_date).slice(0, 10) < cutoffDay) return false;
    const stamp = present(ticket.created_at) ? ticket.created_at : ticket.updated_at;
    if (!present(stamp)) return true;
    const at = Date.parse(String(stamp));
    return Number.isNaN(at) || now - at < RECENT_MS;
  };
  const nullable = (value) => (value === undefined || value === null ? null : value);

  const check = async () => {
    try {
      // From the page's origin: a <base> element would turn a bare path elsewhere.
      const response = await pageFetch(location.origin + "/api/ledra/tickets", {
        credentials: "same-origin",
        headers: { accept: "application/json" },
      });
      if (response.status === 401) {
        if (signedIn === true) await invoke("strell_signed_out");
        signedIn = false;
        return;
      }
      if (!response.ok) return;
      if (signedIn !== true) {
        signedIn = true;
        await invoke("strell_signed_in");
      }
      const body = await response.json();
      const tickets = (body !== null && Array.isArray(body.tickets) ? body.tickets : []).map(
        (ticket) => (ticket !== null && typeof ticket === "object" ? ticket : {}),
      );
      const ids = tickets.map((ticket) => ticket.id);
      if (seen === null) {
        seen = ids.slice(0, SEEN_CAP);
        saveSeen(seen);
        return;
      }
      const known = new Set(seen);
      const unseen = tickets.filter((ticket) => !known.has(ticket.id));
      const current = new Set(ids);
      seen = ids.concat(seen.filter((id) => !current.has(id))).slice(0, SEEN_CAP);
      saveSeen(seen);
      const now = Date.now();
      const fresh =
        unseen.length > BULK_UNSEEN
          ? []
          : unseen.filter((ticket) => !isSample(ticket) && isRecent(ticket, now));
      if (fresh.length === 0) return;
      await invoke("strell_new", {
        tickets: fresh.slice(0, MAX_REPORTED).map((ticket) => ({
          number: String(nullable(ticket.number) ?? ""),
          customer: nullable(ticket.customer),
          status: nullable(ticket.status),
        })),
      });
    } catch (e) {
      // Offline, a page being left, unreadable JSON or a refused call: the next check runs again.
    }
  };
  setTimeout(check, FIRST_CHECK_MS);
  setInterval(check, CHECK_INTERVAL_MS);
})();
