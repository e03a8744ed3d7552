/*
 * Holds the SHA-256 helpers to one another: driveHash is pinned to fixed digests, and its result
 * is then the expected value for hashing a file and for a hasher fed piece by piece. The larger
 * random inputs come from a seeded generator, so a failing size can be reproduced byte for byte.
 * The file tests work in a temporary folder that goes away with its object.
 */
#include "korvane/hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "test_broker.h"

namespace korvane {
namespace {

TEST(DriveHash, PublishedVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, digest] : cases) {
    SCOPED_TRACE(input.size());
    EXPECT_EQ(driveHash(input), digest);
  }
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  // Each 32-bit draw is cut to its low byte; the standard fixes mt19937's sequence, so a seed
  // gives the same content on every run.
  for (auto& c : out) c = static_cast<char>(engine());
  return out;
}

TEST(DriveFileHash, EqualsHashOfContentAtChunkBoundaries) {
  testing::TempFolder folder;
  // 1 MiB and 3 MiB end exactly on a 1 MiB boundary, while one byte more leaves a one-byte tail.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                           std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const auto content = randomBytes(size, static_cast<unsigned>(size));
    const auto path = folder.path() / "file";
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the file is hashed. Opening it also truncates what the previous size left at the same path.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    auto hash = driveFileHash(path);
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(*hash, driveHash(content));
  }
}

TEST(DriveFileHash, MissingFileAndCancellation) {
  testing::TempFolder folder;
  auto missing = driveFileHash(folder.path() / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kCocoaErrorDomain, cocoa::kFileReadNoSuchFile));

  const auto path = folder.path() / "file";
  std::ofstream(path) << "content";
  std::stop_source stop;
  // Requested before the call, so the outcome does not depend on timing.
  stop.request_stop();
  auto cancelled = driveFileHash(path, stop.get_token());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), Error::taskCancelled());

  // An empty file ends at the first read, before any cancellation check.
  const auto empty = folder.path() / "empty";
  std::ofstream(empty).flush();
  EXPECT_EQ(driveFileHash(empty, stop.get_token()).value(), driveHash(""));
}

TEST(BackgroundSha256, SameDigestWhateverThePiecesFed) {
  // Hashed by the feeder alone, across the point where the hashing thread takes over, and well past
  // it (more blocks than the pool holds).
  for (std::size_t length : {std::size_t{65536}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{9} << 20) + 123}) {
    const auto content = randomBytes(length, 7);
    for (std::size_t piece : {std::size_t{1000}, std::size_t{16384}, std::size_t{5u << 20}, content.size()}) {
      SCOPED_TRACE(::testing::Message() << length << " bytes in pieces of " << piece);
      BackgroundSha256 sha;
      for (std::size_t offset = 0; offset < content.size(); offset += piece) {
        // The last piece is cut to what remains: 65536 bytes in pieces of 1000 make 65 full feeds
        // and one of 536.
        sha.feed(content.data() + offset, std::min(piece, content.size() - offset));
      }
      EXPECT_EQ(sha.finish(), driveHash(content));
    }
  }
  BackgroundSha256 nothing;
  EXPECT_EQ(nothing.finish(), driveHash(""));
}

}  // namespace
}  // namespace korvane
