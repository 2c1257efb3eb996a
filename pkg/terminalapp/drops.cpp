#include "pkg/terminalapp/drops.hpp"

namespace terminalapp {

uint32_t dropKinds(const DropScene& s) {
  if (s.live) {
    uint32_t k = kDropText;
    if (!s.downloader && !s.local && !s.transfer) k |= kDropFiles;
    return k;
  }
  return s.page ? kDropFiles : 0;
}

void dropText(const DropScene& s, const std::string& text, const DropActions& a) {
  if (!s.live || text.empty() || !s.paste) return;
  s.paste(text);
  if (a.invalidate) a.invalidate();
}

void dropFiles(const DropScene& s, const std::vector<std::string>& paths, const DropActions& a) {
  auto show = [&](const std::string& title, const std::string& message) {
    if (a.show) a.show(title, message);
  };
  if (s.page) {
    if (!a.dropShared || !a.dropShared(paths)) show(kNothingToAdd, kNothingToAddMessage);
    if (a.invalidate) a.invalidate();
    return;
  }
  if (!s.live || s.downloader || s.local) return;
  // From here on the window is redrawn however the drop ends.
  struct Redraw {
    const DropActions& a;
    ~Redraw() {
      if (a.invalidate) a.invalidate();
    }
  } atEnd{a};
  if (s.transfer) {
    show(kTransferGoingOn, kTransferGoingOnMessage);
    return;
  }
  StatResult st = statFiles(paths);
  if (st.err) {
    show(kCouldNotRead, st.err.Text());
    return;
  }
  if (st.files.empty()) {
    show(kNothingToSend, kNothingToSendMessage);
    return;
  }
  if (a.toDialog && a.toDialog(st.files)) return;
  if (a.offerSend) a.offerSend(st.files, st.folders);
}

// What outlives a Drops: the Target held by the bridge and closures waiting
// in the UI queue reach the Drops only while it is alive.
struct Drops::Core {
  std::mutex mu;  // guards alive and post
  bool alive = true;
  Post post;
  Drops* self = nullptr;  // read on the UI thread only, while alive

  void send(std::function<void(Drops&)> f, const std::shared_ptr<Core>& me) {
    std::lock_guard lk(mu);
    if (!alive || !post) return;
    post([me, f = std::move(f)] {
      // The UI thread both runs this and destroys the Drops: no race.
      if (me->alive && me->self) f(*me->self);
    });
  }
};

namespace {

class DropTarget final : public nativedrop::Target {
 public:
  DropTarget(std::shared_ptr<Drops::Core> c, std::shared_ptr<std::atomic<uint32_t>> ok)
      : core_(std::move(c)), accepted_(std::move(ok)) {}
  bool Accepts(bool files) override { return (accepted_->load() & (files ? kDropFiles : kDropText)) != 0; }
  void DropFiles(std::vector<std::string> paths) override {
    core_->send([paths = std::move(paths)](Drops& d) { d.Files(paths); }, core_);
  }
  void DropText(std::string text) override {
    core_->send([text = std::move(text)](Drops& d) { d.Text(text); }, core_);
  }

 private:
  std::shared_ptr<Drops::Core> core_;
  std::shared_ptr<std::atomic<uint32_t>> accepted_;
};

}  // namespace

Drops::Drops(Post post, std::function<DropScene()> scene, DropActions actions)
    : core_(std::make_shared<Core>()), scene_(std::move(scene)), actions_(std::move(actions)) {
  core_->post = std::move(post);
  core_->self = this;
}

Drops::~Drops() {
  std::lock_guard lk(core_->mu);
  core_->alive = false;
  core_->self = nullptr;
}

std::shared_ptr<nativedrop::Target> Drops::Target() { return std::make_shared<DropTarget>(core_, accepted_); }

void Drops::Note() {
  if (!scene_) {
    accepted_->store(0);
    return;
  }
  DropScene s = scene_();
  uint32_t k = dropKinds(s);
  // Files are taken only where something can use them: a drop that would
  // silently come to nothing is refused instead.
  if (s.page && !actions_.dropShared) k &= ~kDropFiles;
  if (s.live && !actions_.offerSend && !actions_.toDialog) k &= ~kDropFiles;
  accepted_->store(k);
}

void Drops::Text(const std::string& text) {
  if (scene_) dropText(scene_(), text, actions_);
}

void Drops::Files(const std::vector<std::string>& paths) {
  if (scene_) dropFiles(scene_(), paths, actions_);
}

}  // namespace terminalapp
