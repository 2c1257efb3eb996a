// The window's dialog as a transfer test records it: what was shown last,
// and pressing its buttons or answering its question as a user would.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/terminalapp/transfer/transfers.hpp"

namespace terminalapp {

struct RecordedDialog {
  std::string title, message;
  TransferSeam::Actions actions;
  std::function<void(const std::string&)> answer;  // set while it asks

  // Presses a button (the dialog closes first).
  void click(const std::string& label) {
    auto pressed = std::move(actions);
    *this = {};
    for (auto& a : pressed)
      if (a.Label == label) {
        if (a.Run) a.Run();
        return;
      }
    ADD_FAILURE() << "no button " << label;
  }
  // Answers the question (the dialog closes first).
  void reply(const std::string& text) {
    auto f = std::move(answer);
    *this = {};
    ASSERT_TRUE(f) << "no question open";
    f(text);
  }
};

}  // namespace terminalapp
