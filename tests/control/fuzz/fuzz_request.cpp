// Fuzz target of the request path: received bytes -> lines -> parse -> dispatch -> reply line.
//
// The bytes are cut into lines as a connection cuts them; every line that a connection would
// carry out goes through the same request processing, and each reply is framed for the wire.
// Settings are saved into a temporary folder; the log is off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <memory>

#include "common/settings.h"
#include "common/session_descriptions.h"
#include "common/settings_store.h"
#include "common/protocol.h"
#include "common/stream_status.h"
#include "control/command_handlers.h"
#include "platform/capture.h"

// A fixed device list instead of asking the sound system on every GETAUDIODEVICES.
std::vector<std::string> GetAudioDevices() { return {"Monitor of Null Output", "Built-in Audio"}; }

namespace {

std::string folder;
std::unique_ptr<SettingsStore> store;
std::unique_ptr<SessionDescriptions> descriptions;
std::unique_ptr<CommandHandlers> handlers;

void RemoveFolder() {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-fuzz-XXXXXX").string();
  folder = std::string(mkdtemp(tmpl.data())) + "/";
  std::atexit(RemoveFolder);
  store = std::make_unique<SettingsStore>(folder + kSettingsFileName);
  descriptions = std::make_unique<SessionDescriptions>(1);
  handlers = std::make_unique<CommandHandlers>(
      CommandContext{*store, [] { return ssOff; }, [] { return GetAudioDevices(); }, {}, *descriptions});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LineSplitter splitter;
  splitter.Append(reinterpret_cast<const char*>(data), size);
  std::string raw;
  while (splitter.Next(raw) == LineSplitter::SplitResult::line) {
    if (raw.size() <= kIgnoredLineLength) continue;
    std::string reply;
    try {
      if (handlers->ProcessRequest(FromWireText(raw), reply)) {
        const std::string wire = FrameLine(reply);
        // A reply is one line of 7-bit text that parses again as a reply.
        if (wire.find('\n') != wire.size() - 1) std::abort();
        for (char c : wire)
          if (static_cast<unsigned char>(c) > 0x7F) std::abort();
        pugi::xml_document doc;
        std::string error;
        if (!ParseMessage(reply, doc, error)) std::abort();
        if (ChildCount(doc.document_element()) != 3) std::abort();
      }
    } catch (const std::exception&) {
      break;  // the connection would end here
    }
  }
  return 0;
}
