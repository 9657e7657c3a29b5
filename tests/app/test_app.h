#pragma once
// App with its members opened up for tests, and a private temporary folder
// so that the log and the cache of a test stay apart from everything else.
#include <wx/wizard.h>

#include <cstdlib>
#include <string>

#include "app/gui.h"
#include "support/temp_dir.h"

namespace korvan::test {

class TestApp : public App {
public:
    using App::App;
    using App::m_component_list;
    using App::m_details_pane;
    using App::m_device;
    using App::m_gauge;
    using App::m_open_in_browser;
    using App::m_pages;
    using App::m_report_sizer;
    using App::m_result_text;
    using App::m_wizard;

    // A wizard as start-up makes it, for building pages without running OnInit.
    void MakeWizard() { m_wizard = new wxWizard(nullptr, wxID_ANY, "test"); }
    ~TestApp() override {
        if (m_wizard)
            m_wizard->Destroy();
    }
};

// Points the toolkit's temporary directory (TMPDIR) at a fresh folder.
class PrivateTemp {
public:
    PrivateTemp() : m_old(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "") {
        setenv("TMPDIR", m_dir.path().c_str(), 1);
    }
    ~PrivateTemp() {
        if (m_old.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", m_old.c_str(), 1);
    }
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir{"korvan-app"};
    std::string m_old;
};

}  // namespace korvan::test
