#pragma once
// Runs the toolkit inside a GoogleTest process: one host application started
// once, an App under test swapped in for each test, modal dialogs answered
// through the toolkit's modal-dialog hooks, and screenshots of windows.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/testing.h>

#include <functional>
#include <memory>
#include <string>

#include "support/hermetic.h"

class wxProgressDialog;
class wxTimer;
class wxWindow;

namespace korvan::test {

// Modal-dialog hook that reports through GoogleTest and, instead of leaving
// an unexpected dialog waiting for a user who is not there, cancels it.
class GTestModalHook : public wxTestingModalHook {
public:
    GTestModalHook(const char* file, int line, const char* func)
        : wxTestingModalHook(file, line, func) {}

protected:
    int Enter(wxDialog* dialog) override;
    void ReportFailure(const wxString& message) override;
};

// An expected modal dialog of type T, answered by `answer` (which returns
// the dialog's result and may look at and photograph the dialog first).
template <class T>
class ExpectDialog : public wxExpectModalBase<T, ExpectDialog<T>> {
public:
    explicit ExpectDialog(std::function<int(T*)> answer) : m_answer(std::move(answer)) {}

protected:
    int OnInvoked(T* dialog) const override { return m_answer(dialog); }

private:
    std::function<int(T*)> m_answer;
};

// True once the toolkit has been started for this process (needs a display).
bool toolkit_started();

// Makes `app` the application object the toolkit talks to (exceptions in
// handlers reach its OnExceptionInMainLoop) until the guard goes.
class AppInstanceGuard {
public:
    explicit AppInstanceGuard(wxAppConsole* app);
    ~AppInstanceGuard();
    AppInstanceGuard(const AppInstanceGuard&) = delete;
    AppInstanceGuard& operator=(const AppInstanceGuard&) = delete;
};

// Shows `window`, lets it paint and saves it as artifact_dir(folder)/name.png.
void save_screenshot(wxWindow* window, const std::string& name, const std::string& folder = "app");

// Acts as the user at a progress dialog titled `title`: while the toolkit
// runs (also inside the program's own waits), it looks every 50 ms for such a
// dialog on screen and, once `ready` says so (at once when unset), presses
// the dialog's Cancel button with a real button event.
class ProgressDialogCanceller {
public:
    explicit ProgressDialogCanceller(std::string title,
                                     std::function<bool(wxProgressDialog*)> ready = {});
    ~ProgressDialogCanceller();
    ProgressDialogCanceller(const ProgressDialogCanceller&) = delete;
    ProgressDialogCanceller& operator=(const ProgressDialogCanceller&) = delete;
    bool pressed() const { return m_pressed; }

private:
    void Look();

    std::string m_title;
    std::function<bool(wxProgressDialog*)> m_ready;
    std::unique_ptr<wxTimer> m_timer;
    bool m_pressed = false;
};

}  // namespace korvan::test

#undef wxTEST_DIALOG_HOOK_CLASS
#define wxTEST_DIALOG_HOOK_CLASS ::korvan::test::GTestModalHook

// Runs `code` with a hook that fails the test if any modal dialog appears.
#define KORVAN_EXPECT_NO_DIALOG(code)                                             \
    {                                                                             \
        ::korvan::test::GTestModalHook korvan_no_dialog_(__FILE__, __LINE__, ""); \
        code;                                                                     \
    }

#define KORVAN_REQUIRE_TOOLKIT()                                          \
    do {                                                                  \
        KORVAN_REQUIRE_DISPLAY();                                         \
        if (!::korvan::test::toolkit_started())                           \
            GTEST_SKIP() << "the toolkit could not start on the display"; \
    } while (0)
