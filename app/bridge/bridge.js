// The page side of the command bridge: window[BRIDGE].invoke(command, args) (window.vellora)
// returns a promise of the command's result, rejected with the command's error text. Runs after
// qwebchannel.js inside one function scope, so nothing but the bridge reaches the page's globals.
if (typeof qt !== "undefined" && qt.webChannelTransport) {
  const pending = new Map();
  const queued = [];
  // Answers are broadcast on the page's channel; a prefix per document keeps ids from an earlier
  // document of the same page from resolving this one's calls.
  const prefix = Math.random().toString(36).slice(2) + "-";
  let counter = 0;
  let remote = null;
  new QWebChannel(qt.webChannelTransport, (channel) => {
    remote = channel.objects.vellora;
    // A long answer arrives in pieces before its last one.
    remote.answer_part.connect((id, piece) => {
      const call = pending.get(id);
      if (call) call.parts.push(piece);
    });
    remote.answered.connect((id, ok, payload) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) return call.reject(payload);
      try {
        call.resolve(JSON.parse(call.parts.length === 0 ? payload : call.parts.join("") + payload));
      } catch (e) {
        call.reject(String(e));
      }
    });
    for (const send of queued.splice(0)) send();
  });
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        return reject(String(e));
      }
      const id = prefix + ++counter;
      pending.set(id, { resolve, reject, parts: [] });
      const send = () => remote.invoke(id, String(command), text);
      if (remote) send();
      else queued.push(send);
    });
  Object.defineProperty(window, BRIDGE, { value: Object.freeze({ invoke }) });
}
