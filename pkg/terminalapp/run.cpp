#include "pkg/terminalapp/run.hpp"

#include "pkg/terminalapp/app.hpp"

namespace terminalapp {

std::string RunUI(StartKind kind, const std::string& text) {
  auto a = App::New();
  if (kind == StartKind::Local) a->OpenLocal(text);
  if (kind == StartKind::Open && !text.empty()) a->Open(text);
  base::Error err = a->Run();
  // Run closed every session. The program ends now without waiting for
  // connection attempts still dialling (up to their 15 s deadline), so the
  // App is left to the process's exit rather than destroyed here.
  (void)a.release();
  return err ? err.Text() : "";
}

}  // namespace terminalapp
