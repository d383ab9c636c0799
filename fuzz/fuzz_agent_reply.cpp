// Replies from the agent are outside bytes. The first byte picks the routine the reply answers,
// the second describes the memfds passed along (count in bits 0-1, which of them are sealed in
// bits 2-4, their size in 16-byte steps in bits 5-7); the rest is the packet.
//
// Property: the result is 0, one of the reply statuses (-300, -301, -308) or the return code of
// an error-form or scalar reply as it stands in the packet; every passed file is consumed; and a
// reply that was accepted, written again by the agent's encoder, is accepted with the same values
// and buffer bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "agent/AgentProtocol.h"
#include "platform/channel/Channel.h"

namespace {

namespace agent = qb::agent;
namespace channel = qb::platform::channel;

constexpr std::int32_t kRoutines[] = {18021, 18022, 18035, 18037, 18038, 18039,
                                      18040, 18042, 18045, 18046, 18047, 18048};

qb::platform::UniqueFd makeFile(std::size_t size, bool sealed) {
  const std::vector<std::uint8_t> bytes(size, 0x42);
  if (sealed) {
    return channel::makeSealedBuffer(bytes);
  }
  qb::platform::UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
  if (fd && size > 0 && ::write(fd.get(), bytes.data(), size) != static_cast<ssize_t>(size)) {
    fd.reset();
  }
  return fd;
}

bool sameBuffers(const std::vector<channel::ReceivedBuffer>& a,
                 const std::vector<channel::ReceivedBuffer>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size() ||
        (a[i].size() != 0 && std::memcmp(a[i].data(), b[i].data(), a[i].size()) != 0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > channel::kMaxPacketSize) return 0;
  const agent::RoutineLayout& routine =
      *agent::routineLayout(kRoutines[data[0] % std::size(kRoutines)]);
  const unsigned shape = data[1];
  channel::Packet packet =
      channel::Packet::fromBytes(std::vector<std::uint8_t>(data + 2, data + size));
  const std::vector<std::uint8_t> bytes(data + 2, data + size);
  std::vector<int> passed;
  for (unsigned i = 0; i < (shape & 3u); ++i) {
    qb::platform::UniqueFd file = makeFile(((shape >> 5) & 7u) * 16, ((shape >> (2 + i)) & 1u) != 0);
    if (!file) return 0;
    passed.push_back(file.get());
    packet.files.push_back(std::move(file));
  }

  agent::ReplyValues out;
  const std::int32_t status = agent::parseReply(routine, std::move(packet), &out);
  for (int fd : passed) {
    QB_FUZZ_CHECK(::fcntl(fd, F_GETFD) == -1);  // consumed: mapped or closed, never left open
  }
  if (status == agent::kReplyMalformed || status == agent::kReplyIdMismatch ||
      status == agent::kReplyPeerGone) {
    return 0;
  }
  if (status != 0 || routine.replyForm == agent::ReplyForm::ReturnCode) {
    // A code can only come from the return-code word of a reply without buffers.
    std::int32_t code = 0;
    QB_FUZZ_CHECK(bytes.size() == 36 || bytes.size() == 40 || bytes.size() == 44);
    std::memcpy(&code, bytes.data() + 32, 4);
    QB_FUZZ_CHECK(code == status);
    return 0;
  }
  QB_FUZZ_CHECK(out.buffers.size() == routine.replyBuffers);
  agent::ReplyContent again;
  again.values = out.values;
  for (const auto& buffer : out.buffers) again.buffers.push_back(buffer.bytes);
  bool carries = false;
  const std::vector<std::uint8_t> body = agent::encodeReplyBody(routine, again, &carries);
  std::optional<channel::Packet> rewritten =
      channel::assemble(agent::replyMessage(routine, 0, again, body, carries));
  QB_FUZZ_CHECK(rewritten.has_value());
  agent::ReplyValues reread;
  QB_FUZZ_CHECK(agent::parseReply(routine, std::move(*rewritten), &reread) == 0);
  for (std::size_t i = 0; i < routine.replyValues; ++i) {
    QB_FUZZ_CHECK(reread.values[i] == out.values[i]);
  }
  QB_FUZZ_CHECK(sameBuffers(reread.buffers, out.buffers));
  return 0;
}
