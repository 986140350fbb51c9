/*
 * Answers the phone's file requests from the file tree in the context's stores. Handle picks a
 * method by the request's operation; the method takes a path from the target and the name, asks
 * the tree, and wraps bytes or a code in a PhoneAnswer. An empty optional from Handle means that
 * the request is not one for the files, while a missing file is still answered. The handler keeps
 * no state of its own, and WriteRequestedFile stands beside it for callers that take file writes
 * themselves.
 */
#include "file_handler.h"

#include "../conml_answers.h"
#include "file_format.h"

namespace phone {
namespace {

using connectivity::PhoneAnswer;
using connectivity::PhoneRequest;

constexpr DWORD kOpFileDelete = 0x20;
constexpr std::u16string_view kBinaryListing = u"LISTP:-:";
constexpr std::u16string_view kMetadata = u"METADATA:";

PhoneAnswer Code(HRESULT code) {
  PhoneAnswer a;
  a.code = code;
  return a;
}

PhoneAnswer With(std::vector<BYTE> bytes) {
  PhoneAnswer a;
  a.bytes = std::move(bytes);
  return a;
}

// A command's name: 8-bit characters (as the PC sends commands), or UTF-16LE when every
// second byte is zero; zero padding at the end dropped.
std::u16string CommandText(const std::vector<BYTE>& name) {
  std::size_t size = name.size();
  // The bytes 4C 00 49 00 are wide and give "LI"; 4C 49 53 54 has a non-zero second byte and gives
  // "LIST". A two-byte name such as 41 00 goes the 8-bit way, and dropping the zero at the end
  // still leaves "A".
  bool wide = size >= 4 && size % 2 == 0;
  for (std::size_t i = 1; wide && i < size; i += 2) wide = name[i] == 0;
  std::u16string text;
  if (wide) {
    for (std::size_t i = 0; i + 1 < size; i += 2)
      text.push_back(static_cast<char16_t>(name[i] | (name[i + 1] << 8)));
  } else {
    for (BYTE b : name) text.push_back(static_cast<char16_t>(b));
  }
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

// The file a request names: the target folder and the name, which must be one plain name.
std::optional<std::u16string> FilePath(const PhoneRequest& request) {
  const std::u16string name = request.NameText();
  if (!FileTree::IsPlainName(name) || !FileTree::Split(request.target)) return std::nullopt;
  std::u16string path = request.target;
  // Split refuses an empty target, so back() has a character to look at. "E:" and "E:\" both lead
  // to "E:\a.mp3".
  if (path.back() != u'\\') path += u'\\';
  return path + name;
}

class FileHandler final : public RequestHandler {
 public:
  std::optional<PhoneAnswer> Handle(const PhoneRequest& request, PhoneContext& c) override {
    std::optional<PhoneAnswer> answer;
    switch (request.operation) {
      case connectivity::kOpFolderListing:
        answer = Listing(request, c);
        break;
      case connectivity::kOpPartialRead:
        answer = PartialRead(request, c);
        break;
      case kOpFileDelete:
        answer = Delete(request, c);
        break;
      case connectivity::kOpConmlNoAnswer2:
        answer = ProbeOrMakeFolder(request, c);
        break;
      case connectivity::kOpConmlCommand:
        answer = CommandOrRead(request, c);
        break;
      default:
        // Leaves before the test for ConML below, so an operation unknown here is passed over and
        // not refused.
        return std::nullopt;
    }
    // A phone that speaks no ConML takes none of its file requests either.
    if (answer && !c.profile.conml.served) return Code(connectivity::CONN_E_REFUSED);
    return answer;
  }

 private:
  static PhoneAnswer Listing(const PhoneRequest& request, PhoneContext& c) {
    FileTree& files = c.stores.Files();
    const bool escape = !files.MalformedListings();
    if (request.target.empty()) return With(files::XmlRootListing(files.Drives(), escape));
    const auto contents = files.Contents(request.target);
    if (!contents) return Code(connectivity::CONN_E_NOT_FOUND);
    return With(files::XmlListing(*contents, escape));
  }

  static PhoneAnswer PartialRead(const PhoneRequest& request, PhoneContext& c) {
    // Without a target the name is the file's full path.
    const std::optional<std::u16string> path =
        request.target.empty() ? std::optional(request.NameText()) : FilePath(request);
    // File gives a copy, so the answer does not depend on later changes to the tree. The whole
    // content goes into the answer, with pieceSize beside it; nothing is cut here.
    const auto file = path ? c.stores.Files().File(*path) : std::nullopt;
    PhoneAnswer answer;
    answer.pieceSize = c.profile.pieceSize;
    if (!file)
      answer.code = connectivity::CONN_E_NOT_FOUND;
    else
      answer.bytes = file->content;
    return answer;
  }

  static PhoneAnswer Delete(const PhoneRequest& request, PhoneContext& c) {
    if (!FileTree::Split(request.target)) return Code(connectivity::CONN_E_NOT_FOUND);
    return Code(c.stores.Files().Delete(request.target, request.NameText()));
  }

  static PhoneAnswer ProbeOrMakeFolder(const PhoneRequest& request, PhoneContext& c) {
    const std::u16string name = request.NameText();
    FileTree& files = c.stores.Files();
    if (request.target.empty()) {
      // A probe of a drive ("E:"): is the card in?
      const auto parts = FileTree::Split(name);
      // "E:" splits into one part and can be a drive; "E:\Music" splits into two and gets
      // CONN_E_NOT_FOUND even where that folder exists.
      const bool drive = parts && parts->size() == 1;
      return Code(drive && files.HasFolder(name) ? S_OK : connectivity::CONN_E_NOT_FOUND);
    }
    if (!FileTree::Split(request.target)) return Code(connectivity::CONN_E_NOT_FOUND);
    return Code(files.MakeFolder(request.target, name));
  }

  static std::optional<PhoneAnswer> CommandOrRead(const PhoneRequest& request, PhoneContext& c) {
    FileTree& files = c.stores.Files();
    // The ConML side's own commands ("SYNC: ...") are not the files'.
    if (request.name.empty() || conml::LooksLikeCommand(request.name)) return std::nullopt;
    const std::u16string command = CommandText(request.name);
    // The prefix must match in exact case, and is tested before the content type, so a command is
    // answered whatever content type it carries. "LISTP:-:E:\Music" leaves "E:\Music"; a bare
    // prefix leaves an empty path, which the tree refuses.
    if (command.substr(0, kBinaryListing.size()) == kBinaryListing) {
      const auto tree = files.Tree(std::u16string_view(command).substr(kBinaryListing.size()));
      if (!tree) return Code(connectivity::CONN_E_NOT_FOUND);
      return With(files::BinaryListing(*tree));
    }
    if (command.substr(0, kMetadata.size()) == kMetadata) {
      const std::u16string path = command.substr(kMetadata.size());
      const auto slash = path.rfind(u'\\');
      const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
      // A missing file goes in as nullopt and comes back as bytes with a status, not as a code
      // like the other requests here.
      return With(files::MetadataAnswer(name, files.File(path)));
    }
    // A whole-file read names the file as text, without content type.
    if (!request.contentType.empty()) return std::nullopt;
    // Unlike a partial read, this needs a target folder: with an empty target FilePath gives
    // nullopt, and a full path in the name is not tried.
    const auto path = FilePath(request);
    const auto file = path ? files.File(*path) : std::nullopt;
    if (!file) return Code(connectivity::CONN_E_NOT_FOUND);
    return With(file->content);
  }
};

}  // namespace

std::shared_ptr<RequestHandler> MakeFileHandler() { return std::make_shared<FileHandler>(); }

HRESULT WriteRequestedFile(const PhoneRequest& request, PhoneContext& context,
                           std::u16string* path) {
  const auto full = FilePath(request);
  if (!full) return connectivity::CONN_E_NOT_FOUND;
  const HRESULT hr = context.stores.Files().Write(request.target, request.NameText(),
                                                  request.body, files::ListingTimeNow());
  // Set only after a successful write, and in the request's own spelling: a target of "e:\Music"
  // is reported with its small "e".
  if (SUCCEEDED(hr) && path != nullptr) *path = *full;
  return hr;
}

}  // namespace phone
