// The doctor's two outputs from one set of findings.
#include "release_doctor_report.h"

#include <cstdio>

#include "log_catalogue.h"
#include "release_lib.h"
#include "update_arguments.h"
#include "text_and_paths.h"

namespace release {

namespace {

// The domain's word arrives wide; both outputs build narrow UTF-8 text, so it is converted here
// once.
std::string Word(UpdateDomain domain) { return WideToUtf8(UpdateDomainWord(domain)); }

// Maps the catalogue's actor to the word scripts read in "who"; any actor other than Player or
// Studio, Nobody included, reads "nobody".
const char* ActorWord(LogActor who) {
  switch (who) {
    case LogActor::Player: return "player";
    case LogActor::Studio: return "studio";
    default: return "nobody";
  }
}

// Bool and Number give bare JSON literals, passed to Add unquoted; every string field goes through
// Text instead.
std::string Bool(bool value) { return value ? "true" : "false"; }
std::string Number(uint64_t value) { return std::to_string(value); }

// Writes "name": value pairs and array items with their commas.
class JsonObject {
 public:
  // Appends `raw` unchanged as the value, so the caller must pass finished JSON (a number,
  // true/false, null, a nested object or array). The comma goes before every pair but the first:
  // Add("a","1").Add("b","2") then Done gives {"a":1,"b":2}.
  JsonObject& Add(const std::string& name, const std::string& raw) {
    text_ += (text_.empty() ? "" : ",") + JsonString(name) + ":" + raw;
    return *this;
  }
  // The value is quoted and escaped by JsonString, so any text from a file, a log or the host can
  // go here.
  JsonObject& Text(const std::string& name, const std::string& value) { return Add(name, JsonString(value)); }
  // An object with no pairs comes out as "{}".
  std::string Done() const { return "{" + text_ + "}"; }

 private:
  std::string text_;
};

// `each` must return one finished JSON value per item; values are joined with commas, and an empty
// vector gives "[]".
template <typename T, typename F>
std::string Array(const std::vector<T>& items, F each) {
  std::string out;
  for (const T& item : items) out += (out.empty() ? "" : ",") + each(item);
  return "[" + out + "]";
}

// One log line with the catalogue sentences that explain it, each as its text, cause, fix and the
// actor who must act.
std::string LineJson(const LogLine& line) {
  JsonObject o;
  o.Text("stamp", line.stamp).Text("message", line.message).Add("system_error", Number(line.system_error));
  o.Text("path", line.path);
  o.Add("sentences", Array(line.sentences, [](const LogSentence* s) {
    return JsonObject().Text("text", s->text).Text("cause", s->cause).Text("fix", s->fix).Text("who", ActorWord(s->who)).Done();
  }));
  return o.Done();
}

// Every call adds exactly one line with its newline; Say(out, "") adds a blank line between
// sections.
void Say(std::string& out, const std::string& line) { out += line + "\n"; }

}  // namespace

// Fields come in a fixed order and all of them appear whatever the folder's state, empty strings
// and false included, so scripts can read them without tests. The "tool" object repeats the
// request's host, port and key fingerprint beside the stamp's, and the match flags compare the
// two.
std::string DoctorJson(const DoctorFindings& f) {
  JsonObject root;
  root.Text("verdict", f.verdict).Text("game_dir", f.root_shown);
  const UpdaterFound& u = f.updater;
  JsonObject updater;
  updater.Add("present", Bool(u.present)).Text("path", u.path).Add("stamp_read", Bool(u.stamp_read)).Text("why", u.why);
  updater.Text("format", u.stamp.format).Text("version", u.stamp.version).Text("file_version", u.stamp.file_version);
  updater.Text("host", u.stamp.host).Add("port", Number(u.stamp.port)).Text("public_key", u.stamp.public_key_hex);
  updater.Text("key_fingerprint", u.stamp.key_fingerprint).Text("key_id", u.stamp.key_id).Text("commit", u.stamp.commit);
  updater.Add("key_matches", Bool(u.key_matches));
  updater.Add("host_matches", Bool(u.host_matches));
  updater.Add("tool", JsonObject().Text("host", u.tool_host).Add("port", Number(u.tool_port))
                          .Text("key_fingerprint", u.tool_key_fingerprint).Done());
  root.Add("updater", updater.Done());
  root.Add("domains", Array(f.domains, [](const DomainFound& d) {
    JsonObject o;
    o.Text("domain", Word(d.domain)).Add("state_directory", Bool(d.state_directory)).Text("journal", d.journal);
    o.Text("journal_why", d.journal_why).Text("journal_release", d.journal_release);
    o.Add("journal_sequence", Number(d.journal_sequence));
    o.Add("journal_items", Array(d.journal_items, [](const std::pair<bool, std::string>& item) {
      return JsonObject().Add("existed", Bool(item.first)).Text("path", item.second).Done();
    }));
    o.Add("sequence", Number(d.sequence)).Text("sequence_why", d.sequence_why);
    o.Text("installed_release", d.installed_release).Add("installed_sequence", Number(d.installed_sequence));
    o.Text("installed_channel", d.installed_channel).Text("envelope_why", d.envelope_why);
    o.Add("whole", Bool(d.whole)).Text("next_start", d.next_start).Text("next_start_text", d.next_start_text);
    o.Add("offered", Array(d.offered, [](const OfferedRelease& r) {
      return JsonObject().Text("channel", r.channel).Text("release", r.release).Add("sequence", Number(r.sequence)).Done();
    }));
    o.Text("host_why", d.host_why);
    // files_checked is true exactly when files_unchecked is empty, so scripts need not test the
    // string.
    o.Add("files_checked", Bool(d.files_unchecked.empty())).Text("files_unchecked", d.files_unchecked);
    o.Add("files", Array(d.files, [](const InstalledFile& file) {
      JsonObject j;
      j.Text("path", file.path).Add("present", Bool(file.present)).Add("size", Number(file.size));
      j.Text("sha256", file.sha256).Add("expected_size", Number(file.expected_size));
      j.Text("expected_sha256", file.expected_sha256).Add("matches", Bool(file.matches)).Text("why", file.why);
      return j.Done();
    }));
    o.Text("log_why", d.log_why);
    return o.Done();
  }));
  root.Add("leftovers", Array(f.leftovers, [](const Leftover& l) {
    return JsonObject().Text("domain", l.domain).Text("kind", l.kind).Text("path", l.path).Add("size", Number(l.size))
        .Text("next_start", l.next_start).Done();
  }));
  // Wraps a list of plain strings as a JSON array of quoted strings.
  const auto strings = [](const std::vector<std::string>& items) {
    return Array(items, [](const std::string& s) { return JsonString(s); });
  };
  JsonObject folder;
  folder.Add("read_only", strings(f.folder.read_only)).Add("links", strings(f.folder.links));
  folder.Add("unlisted", strings(f.folder.unlisted)).Add("root_units", Number(f.folder.root_units));
  folder.Add("too_long", Array(f.folder.too_long, [](const LongName& n) {
    return JsonObject().Text("domain", n.domain).Text("release", n.release).Text("path", n.path)
        .Add("units", Number(n.units)).Add("longest_root", Number(n.longest_root)).Done();
  }));
  // Unknown free space is written as null, so it cannot be mistaken for a disk with 0 bytes free.
  folder.Add("free_bytes", f.folder.free_known ? Number(f.folder.free_bytes) : "null");
  root.Add("folder", folder.Done());
  root.Add("antivirus", strings(f.antivirus));
  // Runs of every domain are flattened into one array, each tagged with its domain: legacy runs
  // first, then V2, and within each domain newest first.
  std::string runs;
  for (const DomainFound& d : f.domains) {
    for (const LogRun& run : d.runs) {
      runs += (runs.empty() ? "" : ",") +
              JsonObject().Text("domain", Word(d.domain)).Add("lines", Array(run.lines, LineJson)).Done();
    }
  }
  root.Add("runs", "[" + runs + "]");
  // The document ends with a newline so it prints as a whole line.
  return root.Done() + "\n";
}

// The same findings in a fixed order for a person: folder and verdict, updater, each domain,
// leftovers, folder facts, and antivirus signs only when there are any.
std::string DoctorText(const DoctorFindings& f) {
  std::string out;
  Say(out, "Game folder: " + f.root_shown);
  Say(out, "Verdict: " + f.verdict);
  Say(out, "");
  const UpdaterFound& u = f.updater;
  // Three cases: no updater, an updater whose stamp failed with its reason, or the stamp's full
  // contents with the key and host comparisons.
  if (!u.present) {
    Say(out, "Updater: none beside the launcher.");
  } else if (!u.stamp_read) {
    Say(out, "Updater: " + u.path + ", its build stamp unreadable: " + u.why);
  } else {
    Say(out, "Updater: " + u.path + ", version " + u.stamp.version +
                 (u.stamp.file_version.empty() ? "" : " (FileVersion " + u.stamp.file_version + ")") + ", host " +
                 u.stamp.host + ":" + std::to_string(u.stamp.port) + ", key " + u.stamp.key_fingerprint + " (" +
                 u.stamp.key_id + "), commit " + u.stamp.commit);
    // The tool's fingerprint is printed only on a mismatch, where it shows what the stamp should
    // have held.
    Say(out, std::string("  key: ") + (u.key_matches ? "the tool's" : "NOT the tool's (" + u.tool_key_fingerprint + ")"));
    // The host line appears only when the tool was given a host; host_matches is false whenever
    // the tool has none, so printing it then would claim a mismatch that was never tested.
    if (!u.tool_host.empty())
      Say(out, std::string("  host: ") + (u.host_matches ? "the tool's" : "NOT the tool's (" + u.tool_host + ":" +
                                                                  std::to_string(u.tool_port) + ")"));
  }
  for (const DomainFound& d : f.domains) {
    Say(out, "");
    Say(out, "Domain " + Word(d.domain) + (d.state_directory ? "" : " (no state directory)") + ":");
    std::string journal = "  journal: " + d.journal;
    // Only an unreadable journal gets its reason, and only a PENDING or COMMITTED one gets
    // release, sequence and item count; any other value is printed as it is.
    if (d.journal == "unreadable") journal += " (" + d.journal_why + ")";
    if (d.journal == "PENDING" || d.journal == "COMMITTED")
      journal += ", release " + d.journal_release + " sequence " + std::to_string(d.journal_sequence) + ", " +
                 std::to_string(d.journal_items.size()) + " items";
    Say(out, journal);
    // Each journal item is prefixed "1 " when the file existed before the update and "0 " when the
    // update added it.
    for (const auto& item : d.journal_items) Say(out, "    " + std::string(item.first ? "1 " : "0 ") + item.second);
    // A non-empty sequence_why replaces the number, since a failed read leaves the number
    // meaningless.
    Say(out, "  highest sequence: " + (d.sequence_why.empty() ? std::to_string(d.sequence) : "unreadable (" + d.sequence_why + ")"));
    if (!d.installed_release.empty())
      Say(out, "  installed release: " + d.installed_release + ", sequence " + std::to_string(d.installed_sequence) +
                   ", channel " + d.installed_channel);
    if (!d.envelope_why.empty()) Say(out, "  installed envelope: " + d.envelope_why);
    for (const OfferedRelease& r : d.offered)
      Say(out, "  the host offers on " + r.channel + ": release " + r.release + ", sequence " + std::to_string(r.sequence));
    if (!d.host_why.empty()) Say(out, "  update host: " + d.host_why);
    Say(out, std::string("  one whole release: ") + (d.whole ? "yes" : "no"));
    Say(out, "  next start: " + d.next_start + ". " + d.next_start_text);
    if (!d.files_unchecked.empty()) Say(out, "  installed files not checked: " + d.files_unchecked);
    // A matching file shows its size and hash; any other shows only the reason it was not
    // accepted.
    for (const InstalledFile& file : d.files)
      Say(out, "    " + file.path + ": " + (file.matches ? "matches (" + std::to_string(file.size) + " bytes, " + file.sha256 + ")" : file.why));
    if (!d.log_why.empty()) Say(out, "  log: " + d.log_why);
    // Runs are numbered from 1 and the first is the newest, matching the order the log reader
    // gives.
    for (size_t i = 0; i < d.runs.size(); ++i) {
      Say(out, "  run " + std::to_string(i + 1) + (i == 0 ? " (newest):" : ":"));
      for (const LogLine& line : d.runs[i].lines) {
        Say(out, "    " + line.stamp + " " + line.message);
        for (const LogSentence* s : line.sentences) {
          // A line nobody acts on ("update check started") needs no gloss.
          if (s->kind == LogSentenceKind::Line && s->who == LogActor::Nobody) continue;
          // Cause and fix are printed only when present and non-empty; a line's other sentences
          // still pass through this loop.
          if (s->cause && *s->cause) Say(out, "      cause: " + std::string(s->cause));
          if (s->fix && *s->fix) Say(out, "      fix: " + std::string(s->fix));
        }
      }
    }
  }
  Say(out, "");
  Say(out, "Leftovers:" + std::string(f.leftovers.empty() ? " none" : ""));
  for (const Leftover& l : f.leftovers)
    Say(out, "  " + l.kind + " " + l.path + " (" + std::to_string(l.size) + " bytes): " + l.next_start);
  Say(out, "");
  Say(out, "Folder:");
  // The root's length in UTF-16 units, the measure the path limit uses.
  Say(out, "  root: " + std::to_string(f.folder.root_units) + " units");
  Say(out, "  free space: " + (f.folder.free_known ? std::to_string(f.folder.free_bytes) + " bytes" : std::string("unknown")));
  for (const std::string& path : f.folder.links) Say(out, "  link or junction (not entered): " + path);
  for (const std::string& path : f.folder.read_only) Say(out, "  read-only: " + path);
  for (const std::string& why : f.folder.unlisted) Say(out, "  not listed: " + why);
  for (const LongName& n : f.folder.too_long)
    Say(out, "  too long for " + n.domain + " release " + n.release + ": " + n.path + " (" + std::to_string(n.units) +
                 " units; a root of at most " + std::to_string(n.longest_root) + " units fits)");
  if (!f.antivirus.empty()) {
    Say(out, "");
    Say(out, "Signs of an antivirus program:");
    for (const std::string& sign : f.antivirus) Say(out, "  " + sign);
  }
  return out;
}

}  // namespace release
