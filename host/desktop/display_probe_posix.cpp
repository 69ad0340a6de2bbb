// The display probe as a child process.
#include "app/process.h"
#include "app/textutil.h"
#include "desktop/announcers.h"

namespace norvale {

bool execDisplayProbe::listDisplays(const std::string& program, std::string& out, std::string& err) {
  std::shared_ptr<prefixLogger> errLog;
  if (!stderrPrefix_.empty()) errLog = std::make_shared<prefixLogger>(stderrPrefix_);
  return runCollect({program, "--list-displays"}, maxOutput_, timeout_, out, err, errLog);
}

}  // namespace norvale
