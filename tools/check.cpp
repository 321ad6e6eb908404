// showreel-check FOLDER: whether FOLDER holds a show that the program can show within its limits,
// before it is put in place. It reads what came from elsewhere (a pull, a person's photos) and
// runs as an unprivileged user: no link is followed, no picture is decoded (only its header is
// read), and the music is decoded by the program's own decoder for its first seconds. Exits 0,
// or 1 with one line naming the file and the limit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "slideshow/scene.h"
#include "soundtrack/decoder.h"

using slideshow::PictureSize;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// A 4K picture is 33 MB as a 32-bit BMP; an hour of music about 150 MB.
constexpr int64_t kMaxPictureBytes = 64 * kMiB;
constexpr int64_t kMaxMusicBytes = 256 * kMiB;
constexpr int64_t kMaxShowBytes = 1024 * kMiB;
// Music that plays at least this long without an error is taken for music.
constexpr int kSecondsDecoded = 5;

std::string folder;

int Refuse(const std::string& what) {
  std::fprintf(stderr, "showreel-check: %s\n", what.c_str());
  return 1;
}

std::string Bytes(int64_t n) { return std::to_string(n / kMiB) + " MiB"; }

// The entries of a folder opened without following a link, "." and ".." left out.
bool List(int at, const char* name, int& fd, std::vector<std::string>& names) {
  fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(dup(fd));
  if (!dir) return false;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

// A plain file of the folder, opened without following a link or blocking on a FIFO.
int OpenPlain(int at, const std::string& name, const std::string& path, int64_t limit,
              int64_t& size, std::string& error) {
  const int fd = openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not a plain file";
  } else if (st.st_size > limit) {
    error = path + ": " + Bytes(st.st_size) + ", over the limit of " + Bytes(limit);
  } else {
    size = st.st_size;
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

std::string CheckPicture(int fd, const std::string& path, int64_t size) {
  std::array<uint8_t, 32> header{};
  const ssize_t got = pread(fd, header.data(), header.size(), 0);
  const auto claimed = slideshow::ReadPictureSize(std::span(header.data(), got < 0 ? 0 : got));
  if (claimed.err) return path + ": " + claimed.err.Text();
  if (auto err = slideshow::CheckPictureSize(claimed.value)) return path + ": " + err.Text();
  // Uncompressed rows must all be there: a short file would be padded out by the reader.
  const PictureSize& c = claimed.value;
  const int64_t end = c.offset + (c.width * c.bits + 31) / 32 * 4 * c.height;
  if ((c.compression == 0 || c.compression == 3) && end > size) {
    return path + ": " + std::to_string(size) + " bytes, short of the " + std::to_string(end) +
           " its header claims";
  }
  return {};
}

std::string CheckMusic(int fd, const std::string& path) {
  auto decoder = soundtrack::NewDecoder("");
  if (decoder.err) return path + ": " + decoder.err.Text();
  // The file already opened, not its name again: nothing can be swapped in between.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (auto err = decoder.value->Open(self)) return path + ": " + err.Text();
  const auto format = soundtrack::KeepOwnFormat(*decoder.value);
  if (format.rate <= 0 || format.channels <= 0) return path + ": no MP3 stream found";
  const int64_t wanted = format.rate * format.channels * 2 * kSecondsDecoded;
  std::vector<std::byte> buf(64 * 1024);
  int64_t decoded = 0;
  while (decoded < wanted) {
    const auto got = decoder.value->Read(buf);
    if (got.err.Is(soundtrack::Eof())) break;
    if (got.err) return path + ": " + got.err.Text();
    decoded += static_cast<int64_t>(got.value);
  }
  // A tenth of a second: less is no music to loop.
  if (decoded * 10 < format.rate * format.channels * 2) return path + ": no sound decoded";
  (void)decoder.value->Close();
  return {};
}

int Check() {
  int top = -1;
  std::vector<std::string> entries;
  if (!List(AT_FDCWD, folder.c_str(), top, entries)) return Refuse(folder + ": not a folder");
  for (const auto& e : entries) {
    if (e != "images" && e != "music") return Refuse(folder + "/" + e + ": not part of a show");
  }
  int64_t total = 0;
  int images = -1;
  std::vector<std::string> pictures;
  if (!List(top, "images", images, pictures)) return Refuse(folder + "/images: not a folder");
  int shown = 0;
  for (const auto& name : pictures) {
    const std::string path = folder + "/images/" + name;
    const std::string file = "images/" + name;
    const bool known =
        file == slideshow::kBackgroundFile ||
        std::ranges::find(slideshow::kPictureFiles, file) != slideshow::kPictureFiles.end();
    if (!known) return Refuse(path + ": not one of the show's picture names");
    int64_t size = 0;
    std::string error;
    const int fd = OpenPlain(images, name, path, kMaxPictureBytes, size, error);
    if (fd < 0) return Refuse(error);
    error = CheckPicture(fd, path, size);
    close(fd);
    if (!error.empty()) return Refuse(error);
    total += size;
    shown += file != slideshow::kBackgroundFile;
  }
  if (shown == 0) return Refuse(folder + "/images: no pictures");
  int music = -1;
  std::vector<std::string> songs;
  if (!List(top, "music", music, songs)) return Refuse(folder + "/music: not a folder");
  if (songs != std::vector<std::string>{"dunk.mp3"}) {
    return Refuse(folder + "/music: holds " + std::to_string(songs.size()) +
                  " files, not dunk.mp3 alone");
  }
  const std::string path = folder + "/music/dunk.mp3";
  int64_t size = 0;
  std::string error;
  const int fd = OpenPlain(music, "dunk.mp3", path, kMaxMusicBytes, size, error);
  if (fd < 0) return Refuse(error);
  error = CheckMusic(fd, path);
  close(fd);
  if (!error.empty()) return Refuse(error);
  total += size;
  if (total > kMaxShowBytes) {
    return Refuse(folder + ": " + Bytes(total) + ", over the limit of " + Bytes(kMaxShowBytes));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: showreel-check FOLDER\n");
    return 64;
  }
  folder = argv[1];
  soundtrack::InitDecoderLibrary();
  return Check();
}
