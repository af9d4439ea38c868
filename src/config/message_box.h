// Modal message boxes of the configuration program: one OK button, a warning or information
// icon, optionally placed with their top-left corner at a given screen position.
//
// Every box goes through ShowMessageBox so that tests can take the boxes instead of the user
// (SetMessageBoxHook); without a hook a real modal QMessageBox is shown.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QPoint>

enum class MessageIcon { Warning, Information };

struct MessageBoxCall {
  MessageIcon icon = MessageIcon::Warning;
  std::string text;               // as given; a "\r" starts a new line on screen
  std::optional<QPoint> position;  // top-left corner; none: where the platform puts it
};

using MessageBoxHook = std::function<void(const MessageBoxCall&)>;

// Shows the box and returns when the user has dismissed it (or when the hook returned).
void ShowMessageBox(MessageIcon icon, const std::string& text,
                    std::optional<QPoint> position = std::nullopt);

// Replaces the real boxes by hook; an empty hook brings the real boxes back.
void SetMessageBoxHook(MessageBoxHook hook);
