#pragma once
// The runner's two command-line forms:
//   <source copy> <pdf> <receipt>   export the source copy to PDF in a private, hidden Word process
//   --cleanup <receipt>             terminate the Word process that a killed export run left behind
// RunCommand runs on the main thread and throws WordPdfExport on any failure; main catches it.

#include <memory>
#include <string>
#include <vector>

#include "main_loop.h"
#include "platform.h"

namespace wordexport {

inline constexpr std::uint32_t kWordLaunchOptions =
    launch_option::kWithoutAddingToRecents | launch_option::kWithoutActivation |
    launch_option::kNewInstance | launch_option::kAndHide;  // 0x180300

// `arguments` are those after the program name. `platform` and `loop` are shared with the event
// worker, which may outlive the call after a time-out.
void RunCommand(const std::shared_ptr<Platform>& platform, const std::shared_ptr<MainLoop>& loop,
                const std::vector<std::string>& arguments);

// The export form on its own.
void RunExport(const std::shared_ptr<Platform>& platform, const std::shared_ptr<MainLoop>& loop,
               const std::string& sourcePath, const std::string& pdfPath,
               const std::string& receiptPath);

}  // namespace wordexport
