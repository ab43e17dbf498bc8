// Test doubles of the system tests: a command runner that answers from a
// table and records every call, and XML property lists built from values.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/command.h"
#include "system/disk_tool.h"

namespace pixelfund::testing {

// Lets tests exercise code that runs external programs without starting a process. A test fills
// answers, for instance with exited or timed_out, hands runner() to the code under test, then
// checks through calls or commands() what was asked for, in which order and with which time limit.
// Separately, plist_xml wraps the recursive plist_body in a document header, giving text that can
// serve as a program's output.
struct FakeRunner {
  struct Call {
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout;
  };
  std::vector<Call> calls;
  // Joined argv (blank-separated) -> result; unknown commands do not start.
  std::map<std::string, CommandResult> answers;

  // Arguments are not quoted, so {"umount", "/a b"} and {"umount", "/a", "b"} share the key
  // "umount /a b".
  static std::string join(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
  }
  CommandRunner runner() {
    // Captures this, so the FakeRunner must outlive the returned runner and stay at its address;
    // answers added later still count.
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds t) {
      // Recorded before the lookup, so commands without an answer show up in calls too.
      calls.push_back({argv, t});
      auto it = answers.find(join(argv));
      if (it != answers.end()) return it->second;
      CommandResult r;
      r.error = argv[0] + " konnte nicht gestartet werden: No such file or directory";
      return r;
    };
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(join(c.argv));
    return out;
  }
};

inline CommandResult exited(int status, std::string out = "", std::string err = "") {
  CommandResult r;
  r.ran = true;
  r.exit_status = status;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

inline CommandResult timed_out(const std::string& prog, int seconds) {
  CommandResult r;
  r.timed_out = true;
  r.error = prog + " hat nicht innerhalb von " + std::to_string(seconds) +
            " s geantwortet und wurde beendet";
  return r;
}

// One pass over the input, so the ampersand of an inserted entity is not escaped again: "<&"
// becomes "&lt;&amp;".
inline std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else o += c;
  }
  return o;
}

inline std::string plist_body(const nlohmann::json& v) {
  if (v.is_object()) {
    std::string s = "<dict>\n";
    for (auto it = v.begin(); it != v.end(); ++it)
      s += "\t<key>" + xml_escape(it.key()) + "</key>\n\t" + plist_body(it.value()) + "\n";
    return s + "</dict>";
  }
  if (v.is_array()) {
    std::string s = "<array>\n";
    for (const auto& e : v) s += "\t" + plist_body(e) + "\n";
    return s + "</array>";
  }
  if (v.is_boolean()) return v.get<bool>() ? "<true/>" : "<false/>";
  if (v.is_number_integer()) return "<integer>" + v.dump() + "</integer>";
  if (v.is_number_float()) return "<real>" + v.dump() + "</real>";
  if (v.is_string()) return "<string>" + xml_escape(v.get<std::string>()) + "</string>";
  // Null has no plist element and ends up here as an empty string.
  return "<string></string>";
}

// An XML property list as diskutil prints it.
inline std::string plist_xml(const nlohmann::json& v) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         plist_body(v) + "\n</plist>\n";
}

}  // namespace pixelfund::testing
