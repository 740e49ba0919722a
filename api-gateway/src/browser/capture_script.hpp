/*
 * Keeps the capture code as one compile-time string holding a complete <script> element, which
 * inject_capture places after a page's <head>, or at the front of the page, behind a <base> tag.
 * The function body runs once per window, because it sets a flag on window and returns early when
 * the flag is already set.
 */
#pragma once
//! The script injected into every page the preview pane shows through the proxy. It
//! reports the page's console output, uncaught errors, rejected promises and network
//! requests to the pane by posting messages to the parent window, each one
//! {"__mvdevtools":true,"kind":"console"|"network","payload":{…},"t":<ms>}.

#include <string_view>

namespace morvaine::api_gateway {

// Console methods still call the originals after posting, and a missing method is first replaced
// by a no-op. Objects are sent as JSON, falling back to String when that throws. A rejected fetch
// is reported with status 0 and its error, then rethrown. XMLHttpRequest records method, URL and
// start time in open and reports on loadend, so a send without open posts nothing. Failures of
// postMessage are swallowed.
inline constexpr std::string_view DEVTOOLS_CAPTURE_SCRIPT = R"JS(
<script>
(function () {
  if (window.__mvDevtools) return;
  window.__mvDevtools = true;
  function post(kind, payload) {
    try {
      window.parent.postMessage({ __mvdevtools: true, kind: kind, payload: payload, t: Date.now() }, '*');
    } catch (e) {}
  }
  function text(value) {
    if (typeof value === 'object') {
      try { return JSON.stringify(value); } catch (e) { return String(value); }
    }
    return String(value);
  }
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    var kept = console[level] ? console[level].bind(console) : function () {};
    console[level] = function () {
      var args = Array.prototype.slice.call(arguments);
      try { post('console', { level: level, text: args.map(text).join(' ') }); } catch (e) {}
      return kept.apply(null, args);
    };
  });
  window.addEventListener('error', function (e) {
    post('console', { level: 'error',
      text: (e.message || 'error') + ' @ ' + (e.filename || '') + ':' + (e.lineno || 0) });
  });
  window.addEventListener('unhandledrejection', function (e) {
    var r = e.reason;
    post('console', { level: 'error',
      text: 'unhandledrejection: ' + (r && r.message ? r.message : String(r)) });
  });
  if (typeof window.fetch === 'function') {
    var savedFetch = window.fetch;
    window.fetch = function (input, init) {
      var url = typeof input === 'string' ? input : (input && input.url) || '';
      var method = (init && init.method) || (input && input.method) || 'GET';
      var start = Date.now();
      return savedFetch.apply(this, arguments).then(function (res) {
        post('network', { url: url, method: method, status: res.status, ms: Date.now() - start });
        return res;
      }, function (err) {
        post('network', { url: url, method: method, status: 0, ms: Date.now() - start, error: String(err) });
        throw err;
      });
    };
  }
  if (window.XMLHttpRequest) {
    var proto = window.XMLHttpRequest.prototype, savedOpen = proto.open, savedSend = proto.send;
    proto.open = function (method, url) {
      this.__mv = { method: method, url: url, start: Date.now() };
      return savedOpen.apply(this, arguments);
    };
    proto.send = function () {
      var xhr = this;
      xhr.addEventListener('loadend', function () {
        if (!xhr.__mv) return;
        post('network', { url: xhr.__mv.url, method: xhr.__mv.method, status: xhr.status,
          ms: Date.now() - xhr.__mv.start });
      });
      return savedSend.apply(this, arguments);
    };
  }
  post('console', { level: 'info', text: '[morvaine] DevTools capture attached' });
})();
</script>
)JS";

}  // namespace morvaine::api_gateway
