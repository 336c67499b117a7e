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

void PreludeWriter::Function(std::string_view name, std::string_view proto, std::string_view help,
                             Kind kind, std::string_view types) {
  std::string& t = text_;
  t.append("\nlauncher.").append(name).append("=function(").append(proto).append(") {\n");
  t.append("\t// ").append(help).append("\n");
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
  t.append("launcher.").append(name).append(".help='").append(help).append("';\n");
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

std::string TransportScript(const std::vector<PreludeWriter::Signature>& signatures,
                            std::string_view trusted_origin, std::string_view token,
                            std::string_view channel_source) {
  std::string types = "{";
  for (const auto& s : signatures) {
    if (types.size() > 1) types += ',';
    types += Quoted(s.name) + ":" + Quoted(s.types);
  }
  types += '}';

  std::string out;
  out += "    var api_call = (function() {\n";
  out += "        var transport = (window.qt && window.qt.webChannelTransport) || null;\n";
  out += "        var origin = String(self.origin);\n";
  out += "        var trusted = location.protocol === 'launcher:' || origin === " +
         Quoted(trusted_origin) + ";\n";
  // Untrusted frames forget the token at once; the channel is open to every frame, so it is the
  // token that tells the native side a call came through this function.
  out += "        var token = trusted ? " + Quoted(token) + " : null;\n";
  out += "        var types = " + types + ";\n";
  out += "        var endpoint = null, queue = null;\n";
  out += "        if (trusted && transport) {\n";
  out += "        queue = [];\n";
  out += channel_source;
  out += "\n        new QWebChannel(transport, function(channel) {\n";
  out += "            endpoint = channel.objects.kelm;\n";
  out += "            for (var i = 0; i < queue.length; ++i) endpoint.api(token, queue[i]);\n";
  out += "            queue = null;\n";
  out += "        });\n";
  out += "        }\n";
  out += "        transport = null;\n";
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
  out += "        return function api_call(name, call_id) {\n";
  out += "            if (arguments.length < 2) throw new Error('Not enough arguments');\n";
  out += "            if (!trusted) throw new Error('The launcher API is refused to ' + origin);\n";
  out += "            if (!endpoint && !queue) throw new Error('The launcher API is not available in this frame');\n";
  out += "            name = text(name);\n";
  out += "            var sig = Object.prototype.hasOwnProperty.call(types, name) ? types[name] : undefined;\n";
  out += "            if (sig === undefined) throw new Error('Unknown API function');\n";
  out += "            if (arguments.length !== 2 + sig.length) throw new Error('invalid number of arguments');\n";
  out += "            var message = [name, call_id | 0];\n";
  out += "            for (var k = 0; k < sig.length; ++k) message.push(convert[sig.charAt(k)](arguments[2 + k]));\n";
  out += "            if (endpoint) endpoint.api(token, message); else queue.push(message);\n";
  out += "        };\n";
  out += "    })();\n";
  return out;
}

std::string InjectedPrelude(std::string prelude, std::string_view transport) {
  const auto at = prelude.find(kNativeApiCallLine);
  if (at != std::string::npos) prelude.replace(at, kNativeApiCallLine.size(), transport);
  return prelude;
}

}  // namespace bridge
