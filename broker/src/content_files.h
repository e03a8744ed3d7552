// Content files of a store: "content/<sha256>", written through "tmp/" so that a file under
// "content/" is always complete. A kill at any moment leaves at most a stray temporary file or an
// unreferenced content file, both removed when the store opens again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sha256.h"

namespace korvane::broker {

class ContentFiles;

// One content file being written. The temporary file is removed unless it was published.
class Upload {
 public:
  Upload(Upload&& other) noexcept;
  Upload& operator=(Upload&&) = delete;
  Upload(const Upload&) = delete;
  ~Upload();

  // Appends bytes and hashes them. False on an I/O error (the upload is then unusable).
  // Bytes arrive in small pieces (a few KiB per read of the socket); they reach the file in
  // blocks, and the file's writeback starts as it grows, so that little is left to flush at the end.
  bool write(const char* data, std::size_t size);
  std::int64_t size() const { return size_; }
  // Ends writing: flushes the file to disk when `durable`, and computes the hash.
  // REQUIRES: called once, before ContentFiles::publish.
  std::expected<std::string, std::string> finish(bool durable);
  const std::string& sha256() const { return sha256_; }

 private:
  friend class ContentFiles;
  Upload(int fd, std::filesystem::path path);
  bool flush();

  int fd_;
  std::filesystem::path path_;
  Sha256 hash_;
  std::int64_t size_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
  std::int64_t written_ = 0;      // bytes in the file
  std::int64_t writingBack_ = 0;  // bytes whose writeback was started
  std::string sha256_;
  bool published_ = false;
};

class ContentFiles {
 public:
  // Creates "content/" and "tmp/" under the store folder if needed.
  static std::expected<ContentFiles, std::string> open(const std::filesystem::path& store);

  std::expected<Upload, std::string> begin_upload() const;
  // Moves a finished upload to its place; drops it when that content is stored already.
  // With `durable`, the folder entry is flushed too, so the file survives a crash.
  std::expected<void, std::string> publish(Upload& upload, bool durable) const;
  // Flushes every file of the store's file system and the content folder (for batched imports
  // that published without `durable`).
  std::expected<void, std::string> sync_all() const;

  std::filesystem::path path_of(const std::string& sha256) const { return content_ / sha256; }
  void remove(const std::string& sha256) const;
  void clear_temporaries() const;
  std::vector<std::string> stored() const;

 private:
  ContentFiles(std::filesystem::path content, std::filesystem::path tmp)
      : content_(std::move(content)), tmp_(std::move(tmp)) {}
  std::filesystem::path content_;
  std::filesystem::path tmp_;
};

}  // namespace korvane::broker
