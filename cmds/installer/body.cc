#include "cmds/installer/body.h"

#include "libs/base/quote.h"

namespace kvln::installer {
namespace {

// How many bytes of an archive that does not unpack the message shows.
constexpr size_t kExcerptBytes = 128;
// The least room offered to one read.
constexpr size_t kReadRoom = size_t{256} << 10;

// Reserves room for a declared length when the machine could hold it; a
// larger claim is not trusted, and the buffer grows as bytes come instead.
void ReservePlausible(ByteBuffer& buffer, uint64_t declared) {
  const uint64_t memory = ByteBuffer::PhysicalMemory();
  if (declared == 0 || (memory != 0 && declared > memory) || declared > SIZE_MAX) return;
  (void)buffer.Reserve(static_cast<size_t>(declared));  // on failure: grow as needed
}

// Room for the next read: what the buffer has, or more when it is full.
Result<uint8_t*> NextRoom(ByteBuffer& buffer, size_t* room_size) {
  Result<uint8_t*> room = buffer.Room(buffer.capacity() > buffer.size() ? 1 : kReadRoom);
  if (!room.ok()) return Errorf("the package does not fit in memory: %w", room.error());
  *room_size = buffer.capacity() - buffer.size();
  return room;
}

// Clears a dialog's cancel hook when reading ends, before what the hook
// reaches (the response) can go.
class CancelHook {
 public:
  CancelHook(dialog::ProgressDialog* dialog, http::Response& response) : dialog_(dialog) {
    if (dialog_ != nullptr) dialog_->SetCancelHook([&response] { response.Abort(); });
  }
  ~CancelHook() {
    if (dialog_ != nullptr) dialog_->SetCancelHook(nullptr);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  dialog::ProgressDialog* dialog_;
};

}  // namespace

Error ReadWholeBody(http::Response& response, ByteBuffer& out,
                    const std::function<Error(size_t)>& on_chunk,
                    dialog::ProgressDialog* abort_on_cancel) {
  const CancelHook hook(abort_on_cancel, response);
  // One byte more than declared, so that the read that finds the end needs no growth.
  if (const int64_t declared = response.content_length(); declared > 0) {
    ReservePlausible(out, static_cast<uint64_t>(declared) + 1);
  }
  for (;;) {
    size_t room_size = 0;
    KVLN_ASSIGN_OR_RETURN(uint8_t * room, NextRoom(out, &room_size));
    KVLN_ASSIGN_OR_RETURN(const size_t n, response.Read(room, room_size));
    if (n == 0) return Error();
    out.Commit(n);
    if (on_chunk) KVLN_RETURN_IF_ERROR(on_chunk(n));
  }
}

Error ReadWholeFile(fs::File& file, const std::string& path, ByteBuffer& out) {
  if (Result<fs::FileInfo> info = fs::Stat(path); info.ok()) ReservePlausible(out, info->size + 1);
  for (;;) {
    size_t room_size = 0;
    KVLN_ASSIGN_OR_RETURN(uint8_t * room, NextRoom(out, &room_size));
    KVLN_ASSIGN_OR_RETURN(const size_t n, file.Read(room, room_size));
    if (n == 0) return Error();
    out.Commit(n);
  }
}

Error UnzipFailure(const Error& cause, std::string_view archive) {
  return Errorf("Failed to unzip package: %w, content: %s", cause,
                AsciiQuote(archive.substr(0, kExcerptBytes)));
}

}  // namespace kvln::installer
