/*
 * Moves whole files to and from disk byte for byte, makes throwaway directories and sends records
 * over sockets. Every reader ends in readFile. File trouble is recorded as a non-fatal failure, so
 * the test runs on, with empty contents if the file did not open.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qb::testing {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string readTextFile(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> bytes = readFile(path);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> readFixture(std::string_view relative) {
  return readFile(std::filesystem::path(QUORBIS_TEST_FIXTURES) / relative);
}

void writeFile(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qbt.XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so path_ is taken from the buffer only afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool sendRecordWithDescriptor(int socket, const std::vector<std::uint8_t>& record, int descriptor) {
  iovec part{const_cast<std::uint8_t*>(record.data()), record.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted for the buffer.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  }
  // With MSG_NOSIGNAL, a closed peer gives -1 and so false, where SIGPIPE would end the test
  // process.
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
}

}  // namespace qb::testing
