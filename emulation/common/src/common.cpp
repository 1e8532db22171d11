#include "vorn_emu/common.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn_emu {

namespace fs = std::filesystem;

fs::path root() {
  if (const char* env = std::getenv("VORN_EMU_ROOT"); env && *env) return fs::path(env);
  return fs::path("/tmp") / ("vorn-emu-" + std::to_string(::getuid()));
}

bool replace_file(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  // Appended piece by piece: GCC 12 misreads a chain of string + at -O2
  // as overlapping copies (-Wrestrict).
  std::string name = ".";
  name += path.filename().string();
  name += ".tmp-";
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1));
  fs::path tmp = path.parent_path() / name;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      return false;
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

namespace {

// Which version of which file a digest belongs to.
struct FileVersion {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t mtime_sec;
  long mtime_nsec;
  auto operator<=>(const FileVersion&) const = default;
};

FileVersion version_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

// File times advance in coarse ticks, so a file written twice within one
// tick keeps its time. A digest is kept only once the file's time lies this
// far back: any later write then shows as a new time.
constexpr std::int64_t SETTLED_SECS = 2;

bool settled(const FileVersion& v) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return v.mtime_sec + SETTLED_SECS <= static_cast<std::int64_t>(now.tv_sec);
}

class DigestCache {
 public:
  std::optional<std::string> find(const FileVersion& v) {
    std::lock_guard lock(mutex_);
    auto it = digests_.find(v);
    if (it == digests_.end()) return std::nullopt;
    return it->second;
  }
  void store(const FileVersion& v, const std::string& digest) {
    std::lock_guard lock(mutex_);
    // Versions of files long replaced are never asked for again; starting
    // over now and then keeps them from piling up.
    if (digests_.size() >= MAX_ENTRIES) digests_.clear();
    digests_[v] = digest;
  }

 private:
  static constexpr std::size_t MAX_ENTRIES = 256;
  std::mutex mutex_;
  std::map<FileVersion, std::string> digests_;
};

// Leaked: helper threads of the emulations may hash while statics are
// destroyed at exit.
DigestCache& digest_cache() {
  static auto* cache = new DigestCache;
  return *cache;
}

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> sha256_of_descriptor(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::nullopt;
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace

std::optional<std::string> sha256_file(const fs::path& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat before {};
  if (::fstat(file.fd, &before) != 0) return std::nullopt;
  const FileVersion version = version_of(before);
  if (auto cached = digest_cache().find(version)) return cached;

  auto digest = sha256_of_descriptor(file.fd);
  if (!digest) return std::nullopt;
  // Kept only when nothing wrote to the file while it was read.
  struct stat after {};
  if (::fstat(file.fd, &after) == 0 && version_of(after) == version && settled(version))
    digest_cache().store(version, *digest);
  return digest;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

}  // namespace vorn_emu
