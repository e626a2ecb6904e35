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

  window.__CV_DESKTOP__ = {
    target: TARGET,
    firstRun: FIRST_RUN,
    menuShortcuts: MENU_SHORTCUTS,
    version: VERSION,
    updater: true,
    computer: true,
    desk: true,
  };
  void LIVE_HOST, SOLUTIONS_HOST, LEDRA_HOSTS;
})();
