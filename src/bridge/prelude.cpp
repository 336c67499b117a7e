#include "bridge/prelude.h"

namespace bridge {
namespace {

constexpr std::string_view kBase =
    "\n"
    "var launcher;\n"
    "if (!launcher) launcher = {};\n"
    "(function() {\n"
    "    launcher.wnd = {};\n"
    "    launcher.file = {};\n"
    "    launcher.torrent = {};\n"
    "    launcher.patch = {};\n"
    "    launcher.test = {};\n"
    "\tlauncher.cli = {};\n"
    "\n"
    "    native function api_call();\n"
    "    launcher._call_id = 0;\n"
    "    launcher._pending_calls = {};\n"
    "    launcher._begin_call = function(fulfill, reject) {\n"
    "        var call_id = launcher._call_id++;\n"
    "        launcher._pending_calls[call_id] = {\"f\": fulfill, \"r\": reject};\n"
    "        //console.log('begin', call_id);\n"
    "        return call_id;\n"
    "    }\n"
    "    launcher._end_call = function(id, result, errorStr) {\n"
    "        //console.log('end', id);\n"
    "        var callbacks = launcher._pending_calls[id];\n"
    "        delete launcher._pending_calls[id];\n"
    "        if (callbacks) {\n"
    "            if (errorStr) {\n"
    "                callbacks.r(new Error(errorStr));\n"
    "            } else {\n"
    "                callbacks.f(result);\n"
    "            }\n"
    "        } else {\n"
    "            console.error('launcher._end_call with unknown id', id);\n"
    "        }\n"
    "    };\n"
    "\n"
    "\tlauncher.on_exit_client = function() {\n"
    "\t\tconsole.log('On exit client');\n"
    "\t}\n"
    "\n"
    "\tlauncher.on_quick_run = function(id) {\n"
    "\t\tconsole.log('On quick run:', id);\n"
    "\t}\n";

constexpr std::string_view kRevision = "    launcher.revision = '9c2405c6';\n\n";
constexpr std::string_view kClosing = "})();";

}  // namespace

PreludeWriter::PreludeWriter() : text_(kBase) { text_ += kRevision; }

void PreludeWriter::Fragment(std::string_view text) { text_ += text; }

namespace {

// `help` inside the single quotes of a script string, and on a comment line, as it reads: an
// apostrophe or a line break in a help text must not end either early.
std::string HelpLiteral(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\'' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out;
}

std::string HelpComment(std::string_view help) {
  std::string out(help);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

void PreludeWriter::Function(std::string_view name, std::string_view proto, std::string_view help,
                             Kind kind, std::string_view types) {
  std::string& t = text_;
  t.append("\nlauncher.").append(name).append("=function(").append(proto).append(") {\n");
  t.append("\t// ").append(HelpComment(help)).append("\n");
  std::string call_line = "\tapi_call('";
  call_line.append(name).append("', call_id");
  if (!proto.empty()) call_line.append(", ").append(proto);
  call_line.append(");\n");
  if (kind == Kind::noresult) {
    t.append("\tvar call_id = -1;\n").append(call_line).append("\treturn Promise.resolve();\n");
  } else {
    t.append("\treturn new Promise(function(fulfill, reject){\n");
    t.append("\t\tvar call_id = launcher._begin_call(fulfill, reject);\n");
    t.append("\t").append(call_line).append("\t}); \n");
  }
  t.append("};\n");
  t.append("launcher.").append(name).append(".help='").append(HelpLiteral(help)).append("';\n");
  t.append("launcher.").append(name).append(".proto='launcher.").append(name).append("(");
  t.append(proto).append(")';\n");
  signatures_.push_back({std::string(name), std::string(types)});
}

std::string PreludeWriter::Finish() const { return text_ + std::string(kClosing); }

namespace {

// A script string literal for `text` (ASCII names and origins).
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

namespace {

std::string TypesObject(const std::vector<PreludeWriter::Signature>& signatures) {
  std::string types = "{";
  for (const auto& s : signatures) {
    if (types.size() > 1) types += ',';
    types += Quoted(s.name) + ":" + Quoted(s.types);
  }
  types += '}';
  return types;
}

}  // namespace

std::string PageTransportScript(const std::vector<PreludeWriter::Signature>& signatures) {
  std::string out;
  out += "    var api_call = (function() {\n";
  // Strict, so that nothing the page hooks can walk up to this function through `caller`.
  out += "        \"use strict\";\n";
  out += "        var types = " + TypesObject(signatures) + ";\n";
  // Taken before any page script runs, so the page's own overrides do not see its calls.
  out += "        var dispatch = EventTarget.prototype.dispatchEvent, Custom = CustomEvent, target = window;\n";
  out += "        var later = queueMicrotask;\n";
  out += "        var words = new Uint32Array(4), documentKey = '';\n";
  out += "        crypto.getRandomValues(words);\n";
  out += "        for (var w = 0; w < words.length; ++w) documentKey += ('0000000' + words[w].toString(16)).slice(-8);\n";
  // What the launcher sends back checks this first: it settles only this document's calls.
  out += "        try { Object.defineProperty(window, " + Quoted(kDocumentProperty) +
         ", { value: documentKey }); } catch (e) {}\n";
  out += "        function text(v) { return (v === undefined || v === null) ? '' : String(v); }\n";
  out += "        var convert = {\n";
  out += "            i: function(v) { return v | 0; },\n";
  out += "            b: function(v) { return !!v; },\n";
  out += "            d: function(v) { return Number(v); },\n";
  out += "            t: text,\n";
  out += "            l: function(v) {\n";
  out += "                var n = (v !== undefined && v !== null) ? (v.length >>> 0) : 0, out = [];\n";
  out += "                for (var k = 0; k < n; ++k) out.push(text(v[k]));\n";
  out += "                return out;\n";
  out += "            }\n";
  out += "        };\n";
  out += "        var here = false, batch = null;\n";
  out += "        function hand(calls) {\n";
  out += "            return !dispatch.call(target, new Custom(" + Quoted(kCallEvent) +
         ", { detail: [documentKey, calls], cancelable: true }));\n";
  out += "        }\n";
  // The channel lives in a script world of its own, present only in trusted main frames, and
  // takes calls by cancelling the event. The document makes itself known to it at once, so that
  // nothing meant for the one before it reaches it, and learns whether it may call at all.
  out += "        here = hand([]);\n";
  out += "        return function api_call(name, call_id) {\n";
  out += "            if (arguments.length < 2) throw new Error('Not enough arguments');\n";
  out += "            name = text(name);\n";
  out += "            var sig = Object.prototype.hasOwnProperty.call(types, name) ? types[name] : undefined;\n";
  out += "            if (sig === undefined) throw new Error('Unknown API function');\n";
  out += "            if (arguments.length !== 2 + sig.length) throw new Error('invalid number of arguments');\n";
  out += "            var message = [name, call_id | 0];\n";
  out += "            for (var k = 0; k < sig.length; ++k) message.push(convert[sig.charAt(k)](arguments[2 + k]));\n";
  // Calls of one turn of the page's script travel together.
  out += "            if (!here) throw new Error('The launcher API is refused to ' + String(self.origin));\n";
  out += "            if (!batch) { batch = []; later(function() { var calls = batch; batch = null; hand(calls); }); }\n";
  out += "            batch.push(message);\n";
  out += "        };\n";
  out += "    })();\n";
  return out;
}

std::string ChannelScript(std::string_view trusted_origin, std::string_view token,
                          std::string_view channel_source) {
  std::string out;
  // The engine runs this only in documents at these addresses: no other frame's copy of the
  // scripts holds the token.
  out += "// ==UserScript==\n";
  out += "// @include launcher:*\n";
  if (!trusted_origin.empty()) out += "// @include " + std::string(trusted_origin) + "/*\n";
  out += "// ==/UserScript==\n";
  out += "(function() {\n";
  out += "    \"use strict\";\n";
  // This world's location and origin are the document's own; page scripts cannot touch them.
  out += "    if (window !== window.top) return;\n";
  out += "    if (location.protocol !== 'launcher:' && location.origin !== " + Quoted(trusted_origin) +
         ") return;\n";
  out += "    if (!window.qt || !window.qt.webChannelTransport) return;\n";
  out += "    var transport = window.qt.webChannelTransport;\n";
  out += "    var token = " + Quoted(token) + ";\n";
  out += "    var endpoint = null, queue = [];\n";
  out += "    window.addEventListener(" + Quoted(kCallEvent) + ", function(event) {\n";
  out += "        var detail = event.detail;\n";
  out += "        if (!Array.isArray(detail) || detail.length !== 2 || !Array.isArray(detail[1])) return;\n";
  out += "        event.preventDefault();\n";
  out += "        event.stopImmediatePropagation();\n";
  out += "        if (endpoint) endpoint.api(token, String(detail[0]), detail[1]); else queue.push(detail);\n";
  out += "    }, true);\n";
  out += channel_source;
  out += "\n    new QWebChannel(transport, function(channel) {\n";
  out += "        endpoint = channel.objects.kelm;\n";
  out += "        for (var i = 0; i < queue.length; ++i) endpoint.api(token, String(queue[i][0]), queue[i][1]);\n";
  out += "        queue = null;\n";
  out += "    });\n";
  out += "})();\n";
  return out;
}

std::u16string DocumentGuard(std::string_view document) {
  // The global's own property, which no page script can redefine or shadow.
  std::string guard = "if (typeof ";
  guard.append(kDocumentProperty).append(" === 'string' && ").append(kDocumentProperty);
  guard.append(" === ").append(Quoted(document)).append(")");
  return std::u16string(guard.begin(), guard.end());
}

std::string InjectedPrelude(std::string prelude, std::string_view transport) {
  const auto at = prelude.find(kNativeApiCallLine);
  if (at != std::string::npos) prelude.replace(at, kNativeApiCallLine.size(), transport);
  return prelude;
}

}  // namespace bridge
