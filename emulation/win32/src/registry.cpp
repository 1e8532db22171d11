// The registry: one JSON file per key under <root>/win32/registry/HKCU,
// change notifications through inotify on the directory holding the file.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "internal.hpp"
#include "vorn_emu/common.hpp"
#include "vorn_win32_emu/emu.hpp"

namespace fs = std::filesystem;

namespace vorn_win32_emu {

namespace {

struct Key : Object {
  fs::path file;  // <...>/Name.key: the key's values
  fs::path dir;   // <...>/Name: its subkeys
};

fs::path hkcu_root() { return win32_root() / "registry" / "HKCU"; }

// "A\B\C" to the key's file and directory; nullopt for names that would
// leave the registry tree.
std::optional<std::pair<fs::path, fs::path>> key_paths(const fs::path& base_dir, std::string_view name) {
  fs::path dir = base_dir;
  std::size_t start = 0;
  bool any = false;
  while (start <= name.size()) {
    auto end = name.find('\\', start);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find('/') != std::string_view::npos) return std::nullopt;
    dir /= std::string(part);
    any = true;
  }
  if (!any) return std::nullopt;
  fs::path file = dir;
  file += ".key";
  return std::make_pair(file, dir);
}

bool key_exists(const Key& key) {
  std::error_code ec;
  return fs::is_regular_file(key.file, ec) || fs::is_directory(key.dir, ec);
}

std::optional<nlohmann::json> read_key_file(const fs::path& file) {
  auto text = vorn_emu::read_file(file);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// One inotify instance for the process; each registration is one-shot and,
// as on Windows, sees only the changes made after it was made.
class Notifier {
 public:
  static Notifier& get() {
    static auto* n = new Notifier;  // leaked: its thread outlives statics
    return *n;
  }

  bool add(const fs::path& dir, std::string name, std::shared_ptr<Event> event, const Key* owner) {
    std::vector<std::shared_ptr<Event>> earlier;
    {
      std::lock_guard lock(mutex_);
      if (fd_ < 0 || !start_reader()) return false;
      // Changes the kernel has queued already were made before this
      // registration: they go to the registrations made before it.
      dispatch_queued(earlier);
      int wd = inotify_add_watch(fd_, dir.c_str(),
                                 IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
      if (wd < 0) return false;
      watches_[wd].push_back({std::move(name), std::move(event), owner});
    }
    for (auto& e : earlier) signal_event(*e);
    return true;
  }

  void remove_owner(const Key* owner) {
    std::lock_guard lock(mutex_);
    for (auto& [wd, regs] : watches_)
      std::erase_if(regs, [owner](const Registration& r) { return r.owner == owner; });
  }

 private:
  struct Registration {
    std::string name;
    std::shared_ptr<Event> event;
    const Key* owner;
  };

  Notifier() : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}

  // The reader starts with the first registration; a system out of threads
  // fails that registration, as Windows fails one it has no resources for,
  // and the next one tries again.
  bool start_reader() {
    if (reading_) return true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    reading_ = true;
    return true;
  }

  // Waits for changes; they are read and handed out under the lock, so a
  // registration made meanwhile never takes a change made before it.
  void run() {
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      int n = poll(&ready, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      std::vector<std::shared_ptr<Event>> fire;
      bool open = false;
      {
        std::lock_guard lock(mutex_);
        open = dispatch_queued(fire);
      }
      for (auto& e : fire) signal_event(*e);
      if (!open) return;
    }
  }

  // Hands the changes queued so far to the registrations they concern;
  // false once the descriptor has failed. Called with the lock held.
  bool dispatch_queued(std::vector<std::shared_ptr<Event>>& fire) {
    for (;;) {
      ssize_t n = read(fd_, buffer_, sizeof buffer_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      for (char* p = buffer_; p < buffer_ + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        // A deleted key (its file removed or moved away, or the directory
        // that holds it) signals nothing, as on Windows: its registrations
        // end unsignalled, and a key made again under the name is another
        // key. After an overflow anything may have changed: all fire.
        bool all = ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW);
        bool deleted = ev->mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
        auto take = [&](std::vector<Registration>& regs) {
          std::erase_if(regs, [&](Registration& r) {
            if (!all && (ev->len == 0 || r.name != ev->name)) return false;
            if (!deleted) fire.push_back(std::move(r.event));
            return true;
          });
        };
        if (ev->mask & IN_Q_OVERFLOW) {
          for (auto& [wd, regs] : watches_) take(regs);
        } else if (auto it = watches_.find(ev->wd); it != watches_.end()) {
          take(it->second);
          if (ev->mask & IN_IGNORED) watches_.erase(it);
        }
      }
    }
  }

  std::mutex mutex_;
  int fd_;
  bool reading_ = false;
  std::map<int, std::vector<Registration>> watches_;
  alignas(inotify_event) char buffer_[64 * 1024];
};

}  // namespace

fs::path registry_key_file(std::string_view key) {
  auto paths = key_paths(hkcu_root(), key);
  return paths ? paths->first : fs::path();
}

bool set_registry_value(std::string_view key, std::string_view name, std::uint32_t type, std::string_view data) {
  auto file = registry_key_file(key);
  if (file.empty()) return false;
  auto values = read_key_file(file).value_or(nlohmann::json::object());
  values[std::string(name)] = {{"type", type}, {"data", vorn_emu::to_hex(data)}};
  return vorn_emu::replace_file(file, values.dump());
}

bool delete_registry_value(std::string_view key, std::string_view name) {
  auto file = registry_key_file(key);
  auto values = read_key_file(file);
  if (!values || !values->erase(std::string(name))) return false;
  return vorn_emu::replace_file(file, values->dump());
}

bool delete_registry_key(std::string_view key) {
  auto file = registry_key_file(key);
  std::error_code ec;
  return !file.empty() && fs::remove(file, ec);
}

std::string reg_sz(std::string_view utf8) {
  std::u16string wide = to_utf16(utf8);
  wide.push_back(u'\0');
  std::string out;
  for (char16_t c : wide) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

}  // namespace vorn_win32_emu

using namespace vorn_win32_emu;

extern "C" {

LSTATUS RegOpenKeyExW(HKEY base, LPCWSTR sub_key, DWORD, REGSAM, PHKEY result) {
  run_call_hooks("RegOpenKeyExW");
  if (!result) return ERROR_INVALID_PARAMETER;
  fs::path base_dir;
  if (base == HKEY_CURRENT_USER) {
    base_dir = hkcu_root();
  } else if (auto parent = lookup_as<Key>(base)) {
    base_dir = parent->dir;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  auto paths = key_paths(base_dir, to_utf8(sub_key));
  if (!paths) return ERROR_FILE_NOT_FOUND;
  auto key = std::make_shared<Key>();
  key->file = paths->first;
  key->dir = paths->second;
  if (!key_exists(*key)) return ERROR_FILE_NOT_FOUND;
  *result = static_cast<HKEY>(add_handle(std::move(key)));
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY handle, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD size) {
  auto key = lookup_as<Key>(handle);
  if (!key) return ERROR_INVALID_HANDLE;
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  if (!key_exists(*key)) return ERROR_KEY_DELETED;
  auto values = read_key_file(key->file);
  if (!values) return ERROR_FILE_NOT_FOUND;  // a key without values
  auto it = values->find(to_utf8(value_name));
  if (it == values->end() || !it->is_object()) return ERROR_FILE_NOT_FOUND;
  auto t = it->find("type");
  auto d = it->find("data");
  if (t == it->end() || !t->is_number_unsigned() || d == it->end() || !d->is_string()) return ERROR_INVALID_DATA;
  auto bytes = from_hex(d->get<std::string>());
  if (!bytes) return ERROR_INVALID_DATA;
  if (type) *type = t->get<DWORD>();
  auto len = static_cast<DWORD>(bytes->size());
  if (!data) {
    if (size) *size = len;
    return ERROR_SUCCESS;
  }
  if (*size < len) {
    *size = len;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes->data(), len);
  *size = len;
  return ERROR_SUCCESS;
}

LSTATUS RegNotifyChangeKeyValue(HKEY handle, BOOL watch_subtree, DWORD, HANDLE event_handle, BOOL asynchronous) {
  run_call_hooks("RegNotifyChangeKeyValue");
  auto key = lookup_as<Key>(handle);
  if (!key) return ERROR_INVALID_HANDLE;
  if (watch_subtree) return ERROR_NOT_SUPPORTED;
  auto event = lookup_as<Event>(event_handle);
  if (!asynchronous || !event) return ERROR_INVALID_PARAMETER;
  if (!Notifier::get().add(key->file.parent_path(), key->file.filename().string(), std::move(event), key.get()))
    return ERROR_GEN_FAILURE;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY handle) {
  auto key = lookup_as<Key>(handle);
  if (!key) return ERROR_INVALID_HANDLE;
  Notifier::get().remove_owner(key.get());
  remove_handle(handle);
  return ERROR_SUCCESS;
}

}  // extern "C"
