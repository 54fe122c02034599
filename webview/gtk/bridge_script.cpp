/*
 * Supplies the scripts that carry calls from a page to the native handler, and the text that
 * carries events back. A call gets an id in the page, crosses to the relay as a DOM event, and
 * goes to the handler with the frame's address and origin added; the reply returns under the same
 * id and settles the waiting promise. calling_address turns that address and origin into the one
 * address a call is judged by. event_script takes the other direction and runs the functions
 * registered with `listen`.
 */
#include "webview/gtk/bridge_script.h"

#include "platform/net/url.h"

namespace fw::gtk {

// Calls and answers cross between the two worlds as JSON texts in DOM
// events, which both worlds see; nothing else is shared between them.
std::string_view page_bridge_script() {
    // The early return keeps a second run from replacing the pending calls and counters of the
    // first. Arguments are turned into text before the call is put in `pending`, so a value that
    // cannot be serialized rejects the promise and leaves no entry behind. An answer removes its
    // entry first, so a repeated or unknown id is ignored. `emit` walks a copy of the set, because
    // a handler may stop listening while it runs, and rethrows errors from a timer so that one
    // failing handler does not stop the rest.
    return R"JS((function () {
  if (window.__TOVRANE__) return;
  var pending = new Map();
  var listeners = new Map();
  var callbacks = new Map();
  var nextId = 1;
  var nextCallback = 1;
  document.addEventListener('__tovrane_ipc_answer', function (e) {
    var answer;
    try { answer = JSON.parse(e.detail); } catch (_) { return; }
    var call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.value);
  });
  // Bytes (typed arrays, buffers) cross as arrays of numbers.
  function bytesAsNumbers(_key, value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) {
      return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return value;
  }
  function invoke(command, args, options) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        var headers = {};
        if (options && options.headers) {
          new Headers(options.headers).forEach(function (value, name) { headers[name] = value; });
        }
        text = JSON.stringify({ id: id, command: String(command), args: args === undefined ? {} : args,
                                headers: headers }, bytesAsNumbers);
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent('__tovrane_ipc_call', { detail: text }));
    });
  }
  function listen(event, handler) {
    var name = String(event);
    if (!listeners.has(name)) {
      listeners.set(name, new Set());
      // The program sends an event only to the pages that hear it.
      document.dispatchEvent(new CustomEvent('__tovrane_listen', { detail: name }));
    }
    var entry = function (payload) { handler({ event: name, payload: payload }); };
    listeners.get(name).add(entry);
    return function () { var set = listeners.get(name); if (set) set.delete(entry); };
  }
  // A page function the program may call later by number (the event
  // commands' handlers); `once` forgets it after its first call.
  function transformCallback(fn, once) {
    var id = nextCallback++;
    callbacks.set(id, function (value) {
      if (once) callbacks.delete(id);
      if (typeof fn === 'function') fn(value);
    });
    return id;
  }
  function runCallback(id, value) {
    var fn = callbacks.get(id);
    if (!fn) return;
    try { fn(value); } catch (err) { setTimeout(function () { throw err; }); }
  }
  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry(payload); } catch (err) { setTimeout(function () { throw err; }); }
    });
  }
  Object.defineProperty(window, '__TOVRANE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, transformCallback: transformCallback,
                           __emit: emit, __callback: runCallback }),
    writable: false, configurable: false
  });
})();)JS";
}

std::string_view relay_script() {
    // The message is built field by field, with address and origin read here from the frame, so a
    // `url` or `origin` the page puts in its call is not passed on. The call's id stays in the
    // closure and is not sent to the handler. A rejected post is answered with ok false, so the
    // page's promise is rejected too; a failed listen notice is dropped because nobody waits for
    // it.
    return R"JS((function () {
  var handler = window.webkit.messageHandlers.tovrane;
  function answer(id, ok, value) {
    document.dispatchEvent(new CustomEvent('__tovrane_ipc_answer',
      { detail: JSON.stringify({ id: id, ok: ok, value: value }) }));
  }
  document.addEventListener('__tovrane_listen', function (e) {
    handler.postMessage(JSON.stringify({ listen: String(e.detail) })).catch(function () {});
  });
  document.addEventListener('__tovrane_ipc_call', function (e) {
    var call;
    try { call = JSON.parse(e.detail); } catch (_) { return; }
    var message = JSON.stringify({ command: call.command, args: call.args, headers: call.headers,
                                   url: location.href, origin: self.origin });
    handler.postMessage(message).then(function (text) {
      var reply = JSON.parse(text);
      answer(call.id, reply.ok, reply.value);
    }, function (err) {
      answer(call.id, false, String(err && err.message || err));
    });
  });
})();)JS";
}

// Both arguments describe the same frame and may disagree, as when an about:blank frame inherits
// its parent's origin.
std::string calling_address(std::string_view url, std::string_view security_origin) {
    const auto origin = platform::url::origin_of(security_origin);
    if (!origin) return "null";
    if (platform::url::origin_of(url) == origin) return std::string(url);
    // The slash gives the bare origin a root path, so the result has the form of an address.
    return std::string(security_origin) + "/";
}

// The name is written as a JSON string, so quotes in it are escaped and cannot end the argument
// early. Unlike callback_script, the text has no closing semicolon, so joining several needs a
// separator.
std::string event_script(const std::string& event, const base::json::OrderedJson& payload) {
    return "window.__TOVRANE__&&window.__TOVRANE__.__emit(" + base::json::dump(base::json::Json(event)) + "," +
           base::json::dump(payload) + ")";
}

}  // namespace fw::gtk
