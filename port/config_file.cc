#include "vornhalt/port/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace port {
namespace {

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  size_t e = s.size();
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Collects bytes into lines and hands each complete line on; stops for good at a line
// that is too long.
class LineSplitter {
 public:
  explicit LineSplitter(const ConfigEntryFn& entry) : entry_(entry) {}

  // Returns false once reading should stop.
  bool feed(std::string_view bytes) {
    while (!bytes.empty() && !stopped_) {
      size_t nl = bytes.find('\n');
      std::string_view piece = bytes.substr(0, nl);
      if (line_.size() + piece.size() > kMaxConfigLine + 1) {
        // Longer than any allowed line even before its end is seen (one extra byte may
        // be the "\r" of the line end).
        stopped_ = true;
        break;
      }
      line_.append(piece);
      if (nl == std::string_view::npos) break;
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();  // part of the line end
      emit();
      bytes.remove_prefix(nl + 1);
    }
    return !stopped_;
  }

  void finish() {
    if (!stopped_ && !line_.empty()) emit();
  }

 private:
  void emit() {
    if (line_.size() > kMaxConfigLine) {
      stopped_ = true;
      return;
    }
    std::string_view text(line_);
    text = text.substr(0, text.find('\0'));
    std::string_view name, value;
    if (parse_config_line(text, name, value)) entry_(name, value);
    line_.clear();
  }

  const ConfigEntryFn& entry_;
  std::string line_;
  bool stopped_ = false;
};

}  // namespace

bool parse_config_line(std::string_view line, std::string_view& name, std::string_view& value) {
  if (!line.empty() && line.front() == '#') return false;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  name = trim(line.substr(0, colon));
  value = trim(line.substr(colon + 1));
  return true;
}

void parse_config_text(std::string_view text, const ConfigEntryFn& entry) {
  LineSplitter lines(entry);
  lines.feed(text);
  lines.finish();
}

bool read_config_file(const std::string& path, const ConfigEntryFn& entry) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  LineSplitter lines(entry);
  char buf[4096];
  bool read_error = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = true;
    if (n <= 0) break;
    if (!lines.feed(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  // A line cut short by a read error is lost with the rest of the file.
  if (!read_error) lines.finish();
  ::close(fd);
  return true;
}

}  // namespace port
