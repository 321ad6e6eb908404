// showreel-swap NEW FOLDER: puts the folder NEW in the place of FOLDER in one step, and the old
// FOLDER at NEW; without FOLDER, NEW becomes FOLDER. Whatever stops the machine, FOLDER is then
// either the old one or the new one, whole: two renames would leave a moment with neither.
// NEW's files are on the disk before the swap, and the swap before it returns.
// showreel-swap --copy FROM NEW: copies the show in FROM (its images/ and music/ and the plain
// files in them) into a new folder NEW, following no link and taking nothing but plain files:
// root takes a show so out of a folder that another user can write.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int Fail(const char* what, const char* path) {
  std::fprintf(stderr, "showreel-swap: cannot %s %s: %s\n", what, path, std::strerror(errno));
  return 1;
}

bool Sync(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// A rename is only on the disk once the folder that holds it is.
bool SyncParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return Sync(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

bool SyncTree(const std::string& root) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (type != std::filesystem::file_type::regular &&
        type != std::filesystem::file_type::directory) {
      continue;
    }
    if (!Sync(it->path())) return false;
  }
  return !ec && Sync(root);
}

constexpr off_t kMaxFileBytes = off_t{256} << 20;
constexpr off_t kMaxCopyBytes = off_t{1} << 30;

// Copies the plain file NAME of the folder FROM into the folder TO; false with errno set.
bool CopyFile(int from, int to, const char* name, off_t& total) {
  const int in = openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  bool ok = fstat(in, &st) == 0;
  if (ok && (!S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes ||
             (total += st.st_size) > kMaxCopyBytes)) {
    errno = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
    ok = false;
  }
  const int out =
      ok ? openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
  ok = out >= 0;
  char buf[1 << 16];
  for (ssize_t n = 0; ok && (n = read(in, buf, sizeof buf)) != 0;) {
    ok = n > 0 && write(out, buf, n) == n;
  }
  ok = ok && fsync(out) == 0;
  const int saved = errno;
  if (out >= 0) close(out);
  close(in);
  errno = saved;
  return ok;
}

// The folders of a show and their plain files; anything else refused.
int Copy(const char* from_path, const char* to_path) {
  const int from = open(from_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return Fail("read", from_path);
  if (mkdir(to_path, 0755) != 0) return Fail("make", to_path);
  const int to = open(to_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (to < 0) return Fail("read", to_path);
  off_t total = 0;
  DIR* top = fdopendir(dup(from));
  if (!top) return Fail("read", from_path);
  while (const dirent* part = readdir(top)) {
    const std::string name = part->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = std::string(from_path) + "/" + name;
    errno = EINVAL;
    if (name != "images" && name != "music") return Fail("take", path.c_str());
    const int in = openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return Fail("take", path.c_str());
    if (mkdirat(to, name.c_str(), 0755) != 0) return Fail("make", to_path);
    const int out = openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* files = fdopendir(dup(in));
    if (out < 0 || !files) return Fail("copy", path.c_str());
    while (const dirent* file = readdir(files)) {
      const std::string leaf = file->d_name;
      if (leaf == "." || leaf == "..") continue;
      if (!CopyFile(in, out, leaf.c_str(), total)) {
        return Fail("take", (path + "/" + leaf).c_str());
      }
    }
    closedir(files);
    if (fsync(out) != 0) return Fail("make durable", to_path);
    close(out);
    close(in);
  }
  closedir(top);
  if (fsync(to) != 0) return Fail("make durable", to_path);
  close(to);
  close(from);
  return SyncParentOf(to_path) ? 0 : Fail("make durable", to_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--copy") == 0) return Copy(argv[2], argv[3]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: showreel-swap NEW FOLDER | --copy FROM NEW\n");
    return 64;
  }
  const char* const fresh = argv[1];
  const char* const target = argv[2];
  if (!SyncTree(fresh)) return Fail("make durable", fresh);
  if (renameat2(AT_FDCWD, fresh, AT_FDCWD, target, RENAME_EXCHANGE) != 0) {
    if (errno != ENOENT || access(fresh, F_OK) != 0) return Fail("swap in", target);
    if (renameat2(AT_FDCWD, fresh, AT_FDCWD, target, RENAME_NOREPLACE) != 0) {
      return Fail("move into place", target);
    }
  }
  if (!SyncParentOf(target) || !SyncParentOf(fresh)) return Fail("make durable", target);
  return 0;
}
