#include "platform/gtk/bridge_script.h"

namespace morvex {

const char kBridgeScript[] = R"JS((function () {
  'use strict';
  if (window.__MORVEX_IPC__) return;
  var channel = window.webkit.messageHandlers.morvex;
  // Answers carry this page's token, so an answer meant for an earlier page
  // of the same view can never settle a promise of this one.
  var token = Array.prototype.map.call(crypto.getRandomValues(new Uint8Array(16)), function (b) {
    return (b + 256).toString(16).slice(1);
  }).join('');
  var nextId = 1;
  var pending = new Map();
  var callbacks = new Map();
  var listeners = new Map();

  function transformCallback(callback, once) {
    var id = nextId++;
    callbacks.set(id, function (arg) {
      if (once) callbacks.delete(id);
      return callback ? callback(arg) : undefined;
    });
    return id;
  }

  function unregisterCallback(id) { callbacks.delete(id); }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({ token: token, id: id, cmd: String(cmd),
                                             args: args === undefined ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(e);
      }
    });
  }

  var ipc = Object.freeze({
    settle: function (t, id, ok, value) {
      if (t !== token) return;
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    addListener: function (t, event, eventId, handlerId) {
      if (t !== token) return;
      var byId = listeners.get(event);
      if (!byId) { byId = new Map(); listeners.set(event, byId); }
      byId.set(eventId, handlerId);
    },
    dispatch: function (t, event, eventId, payload) {
      if (t !== token) return;
      var byId = listeners.get(event);
      var handlerId = byId ? byId.get(eventId) : undefined;
      var callback = handlerId === undefined ? undefined : callbacks.get(handlerId);
      if (callback) callback({ event: event, id: eventId, payload: payload });
    }
  });

  function unregisterListener(event, eventId) {
    var byId = listeners.get(event);
    if (!byId) return;
    var handlerId = byId.get(eventId);
    byId.delete(eventId);
    if (handlerId !== undefined) callbacks.delete(handlerId);
  }

  Object.defineProperty(window, '__MORVEX_IPC__', { value: ipc });
  Object.defineProperty(window, '__MORVEX_BRIDGE__', {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback,
                           unregisterCallback: unregisterCallback })
  });
  Object.defineProperty(window, '__MORVEX_EVENTS__', {
    value: Object.freeze({ unregisterListener: unregisterListener })
  });

  // Links meant for a new window open with the system's handler.
  var external = /^(https?|mailto|tel):/i;
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    var newWindow = a.target === '_blank' || e.ctrlKey || e.shiftKey;
    if (!newWindow || !external.test(a.href)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: a.href }).catch(function () {});
  }, true);
})();
)JS";

}  // namespace morvex
