/*
 * Builds the start-up dialog from a CatalogReport, top to bottom: refused documents, unusable
 * components, a summary, advice, the log link and the buttons. Two answers of the report, usable()
 * and models_left(), decide the title, the advice and whether working offline is offered. A button
 * ends the modal loop with its own id, which is what the caller gets from ShowModal.
 */
#include "wizard/catalog_problem_dialog.h"

#include <wx/button.h>
#include <wx/hyperlink.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>

#include "wizard/gui.h"
#include "wizard/wx_text.h"

using korvan::app::to_wx;
using korvan::app::tr;

namespace {

// The widest a line runs before it wraps, in pixels.
constexpr int kTextWidth = 560;

// The label can hold text from the catalog, so its ampersands are escaped: "a&b" is shown as
// written instead of losing the '&' to a shortcut key.
wxStaticText* wrapped_text(wxWindow* parent, const wxString& label, const wxString& name) {
    auto* text = new wxStaticText(parent, wxID_ANY, wxControl::EscapeMnemonics(label),
                                  wxDefaultPosition, wxDefaultSize, 0, name);
    text->Wrap(kTextWidth);
    return text;
}

// What the user can do about it: a document that could not be fetched points
// at the network, one that came but could not be used at the catalog itself.
wxString advice(const korvan::update::CatalogReport& report) {
    // Tested first, as in the title: unusable components decide the advice even when models are
    // left or documents failed too.
    if (!report.usable())
        return tr(wxTRANSLATE("Correct the catalog's components named above, then retry."));
    if (report.models_left())
        return tr(wxTRANSLATE(
            "Retry loads the catalog again; Work offline goes on without the documents above."));
    // Nothing was refused: the load was stopped before the documents came.
    const bool unreachable =
        report.failed.empty() ||
        std::any_of(report.failed.begin(), report.failed.end(), [](const auto& failure) {
            // One failed transfer is enough: with one Transfer failure and two of other kinds, the
            // user is still sent to the network first.
            return failure.kind == json_utils::IncludeFailure::Kind::Transfer;
        });
    if (unreachable)
        return tr(
            wxTRANSLATE("Check the network connection and the catalog's address, then retry."));
    return tr(wxTRANSLATE("Check the catalog's address and its documents, then retry."));
}

}  // namespace

CatalogProblemDialog::CatalogProblemDialog(const korvan::update::CatalogReport& report,
                                           const std::string& log_url)
    : wxDialog(nullptr, wxID_ANY,
               !report.usable()       ? tr(wxTRANSLATE("Catalog error"))
               : report.models_left() ? tr(wxTRANSLATE("Catalog incomplete"))
                                      : tr(wxTRANSLATE("Catalog not loaded"))) {
    SetIcons(GetAppIcons());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // Each heading is added under the condition that its list has something to show, so that none
    // stands above nothing.
    if (!report.failed.empty())
        sizer->Add(new wxStaticText(this, wxID_ANY,
                                    tr(wxTRANSLATE("These catalog documents could not be used:"))),
                   0, wxLEFT | wxRIGHT | wxTOP, 15);
    for (const auto& failure : report.failed)
        sizer->Add(wrapped_text(this, to_wx(json_utils::describe(failure, korvan::app::tr_utf8)),
                                "document"),
                   0, wxLEFT | wxRIGHT | wxTOP, 15);
    if (!report.usable())
        sizer->Add(new wxStaticText(this, wxID_ANY,
                                    tr(wxTRANSLATE("These components cannot be updated:"))),
                   0, wxLEFT | wxRIGHT | wxTOP, 15);
    for (const auto& component : report.unusable)
        sizer->Add(wrapped_text(this, to_wx(korvan::update::unusable_text(component)), "component"),
                   0, wxLEFT | wxRIGHT | wxTOP, 15);
    sizer->Add(wrapped_text(this, tr(korvan::update::catalog_report_summary(report)), "summary"), 0,
               wxLEFT | wxRIGHT | wxTOP, 15);
    sizer->Add(wrapped_text(this, advice(report), "advice"), 0, wxLEFT | wxRIGHT | wxTOP, 15);
    if (!log_url.empty())
        sizer->Add(create_hyperlink(this, tr(wxTRANSLATE("Open log file")), log_url), 0,
                   wxLEFT | wxRIGHT | wxTOP, 15);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer(1);
    auto* retry = new wxButton(this, ID_RETRY, tr(wxTRANSLATE("&Retry")));
    buttons->Add(retry);
    // Having a model left is not enough: with unusable components too, the choices are Retry and
    // Quit.
    if (report.models_left() && report.usable())
        buttons->Add(new wxButton(this, ID_WORK_OFFLINE, tr(wxTRANSLATE("&Work offline"))), 0,
                     wxLEFT, 10);
    buttons->Add(new wxButton(this, ID_QUIT, tr(wxTRANSLATE("&Quit"))), 0, wxLEFT, 10);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 15);
    // `id` is captured by value, since the loop variable is gone when a button is pressed. The
    // handler for ID_WORK_OFFLINE is bound even when that button was not made; it then has nothing
    // to answer.
    for (const int id : {ID_RETRY, ID_WORK_OFFLINE, ID_QUIT})
        Bind(
            wxEVT_BUTTON, [this, id](wxCommandEvent&) { EndModal(id); }, id);
    SetEscapeId(ID_QUIT);
    retry->SetDefault();
    // The size is computed from the sizer's contents, so this comes after the last Add, and
    // centring comes after it because it needs the final size.
    SetSizerAndFit(sizer);
    Centre(wxBOTH);
}
