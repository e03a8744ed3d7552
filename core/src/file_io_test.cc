// Moving a file onto another file system: every byte or an error, also when that disk is full.
#include "korvane/file_io.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "korvane/error.h"
#include "test_broker.h"

namespace korvane {
namespace {

std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A small ext4 file system of its own, loop-mounted (root only): ext4 is where a copy onto a full
// disk came out short with success.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& folder) : image_(folder / "disk.img"), mount_(folder / "disk") {
    std::filesystem::create_directories(mount_);
    if (::geteuid() != 0) {
      why_ = "needs root to mount a file system";
      return;
    }
    if (!run("truncate -s 40M '" + image_.string() + "'") || !run("mkfs.ext4 -q -F '" + image_.string() + "'")) {
      why_ = "mkfs.ext4 (Debian package e2fsprogs) cannot make an image";
      return;
    }
    if (!run("mount -o loop '" + image_.string() + "' '" + mount_.string() + "'")) {
      why_ = "no loop device to mount an image";
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return mount_; }
  // Fills the disk in writes of 1 MiB: less than that stays free, which a copy of a few MiB then
  // runs out of part-way.
  void fill() const { run("dd if=/dev/zero of='" + (mount_ / "filler").string() + "' bs=1M"); }

 private:
  std::filesystem::path image_;
  std::filesystem::path mount_;
  bool mounted_ = false;
  std::string why_;
};

TEST(file_io, AMoveOntoAnotherFileSystemCopiesEveryByteOrFailsWithOutOfSpace) {
  testing::TempFolder folder;
  SmallDisk disk(folder.path());
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string bytes = randomBytes(3 << 20);
  auto source = [&](const std::string& name) {
    const auto path = folder.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  struct stat here {};
  struct stat there {};
  ASSERT_EQ(::stat(folder.path().c_str(), &here), 0);
  ASSERT_EQ(::stat(disk.path().c_str(), &there), 0);
  ASSERT_NE(here.st_dev, there.st_dev) << "the move must cross file systems";

  // With room: the whole file arrives and the source is gone.
  const auto first = source("first.bin");
  ASSERT_TRUE(moveFile(first, disk.path() / "first.bin"));
  EXPECT_EQ(readWholeFile(disk.path() / "first.bin").value_or(""), bytes);
  EXPECT_FALSE(std::filesystem::exists(first));

  // Full: an error, no copy left behind, the source kept.
  disk.fill();
  const auto second = source("second.bin");
  auto moved = moveFile(second, disk.path() / "second.bin");
  ASSERT_FALSE(moved) << "a move onto a full disk reported success";
  EXPECT_EQ(moved.error().code(), cocoa::kFileWriteOutOfSpace);
  EXPECT_FALSE(std::filesystem::exists(disk.path() / "second.bin"));
  EXPECT_EQ(readWholeFile(second).value_or(""), bytes);
}

}  // namespace
}  // namespace korvane
