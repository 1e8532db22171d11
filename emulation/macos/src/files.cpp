#include "files.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

#include "vorn_emu/macos.hpp"

namespace vorn_emu::macos {

std::filesystem::path root() {
  const char* env = std::getenv("VORN_EMU_ROOT");
  std::filesystem::path base =
      (env && *env) ? std::filesystem::path(env) : std::filesystem::path("/tmp/vorn-emu-" + std::to_string(getuid()));
  return base / "macos";
}

namespace detail {

std::filesystem::path state_dir(const std::string& name) {
  auto dir = root() / name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

void replace_file(const std::filesystem::path& path, const std::string& contents) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::create_directories(path.parent_path());
  auto tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(getpid()) + "-" +
                                   std::to_string(counter++));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush()) throw std::filesystem::filesystem_error("write failed", tmp, std::make_error_code(std::errc::io_error));
  }
  std::filesystem::rename(tmp, path);
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto value = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  // Executables are large and hashed on every connection to a service, so
  // the digest is kept per file identity and modification time.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  using Key = std::tuple<dev_t, ino_t, off_t, long, long>;
  Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  static std::mutex cache_mutex;
  static std::map<Key, std::string> cache;
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }

  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    EVP_DigestUpdate(ctx, chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  std::lock_guard lock(cache_mutex);
  cache[key] = out;
  return out;
}

}  // namespace detail
}  // namespace vorn_emu::macos
