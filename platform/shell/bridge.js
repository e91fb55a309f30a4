// The bridge between the embedded UI and the native side, injected into every page by the shell.
// window.__KORVELAN__.invoke(cmd, args) answers with the command's value or rejects with its error;
// listen(event, fn) subscribes to events the native side (or a page) emits.
(function () {
  'use strict';
  if (window.__KORVELAN__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.korvelan;
  var listeners = new Map();
  var nextId = 1;

  function invoke(cmd, args) {
    if (!port) return Promise.reject('the native bridge is not available');
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('arguments are not serialisable: ' + e);
    }
    return port.postMessage({ cmd: String(cmd), args: text }).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    });
  }

  function listen(event, fn) {
    var id = nextId++;
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, fn);
    function drop() {
      var m = listeners.get(name);
      if (m) m.delete(id);
    }
    return invoke('plugin:event|listen', { event: name, handler: id }).then(
      function () {
        return function unlisten() {
          drop();
          return invoke('plugin:event|unlisten', { event: name, eventId: id });
        };
      },
      function (err) {
        drop();
        throw err;
      });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  function deliver(event, payload) {
    var m = listeners.get(event);
    if (!m) return;
    Array.from(m.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (e) {
        console.error('listener of ' + event + ' failed:', e);
      }
    });
  }

  Object.defineProperty(window, '__KORVELAN__', {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, _deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
