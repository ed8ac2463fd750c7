// A question with up to three buttons.
//
// Go() shows it and waits for the answer, the index of the button pressed:
// - with a display (as for windows, see <Window.h>) a real dialog box;
//   closing it or Escape answers the last button, Return the first;
// - else, when standard input is a terminal, the text and the numbered
//   buttons on the terminal (standard error), asked again until the answer
//   is a button's number (from 1) or label (any case, or a unique start of
//   one);
// - else one line is read from standard input and taken the same way; a
//   line that names no button, and end of input, answer the last button, so
//   that a script without an answer never says yes by accident.
// The display and the terminal can be avoided with ZMEDIA_HEADLESS=1 (no
// dialog box) in the environment.
#pragma once

#include "InterfaceDefs.h"
#include "Looper.h"

#include <string>

enum button_width {
    B_WIDTH_AS_USUAL,
    B_WIDTH_FROM_WIDEST,
    B_WIDTH_FROM_LABEL,
};

enum alert_type {
    B_EMPTY_ALERT = 0,
    B_INFO_ALERT,
    B_IDEA_ALERT,
    B_WARNING_ALERT,
    B_STOP_ALERT,
};

class B_EXPORT BAlert {
public:
    // Any thread. Null or empty labels after the first are no buttons; an
    // alert without any button gets one, "OK".
    BAlert(const char* title, const char* text, const char* button0, const char* button1 = nullptr,
           const char* button2 = nullptr, button_width width = B_WIDTH_AS_USUAL,
           alert_type type = B_INFO_ALERT);
    virtual ~BAlert();

    // Any thread but the display's. Blocks until answered, returns the
    // button's index and deletes the alert (as on the platform: the alert
    // must have been made with new). -1 if no answer can be had at all.
    int32 Go();

    // Any thread. The answer Go() would take from one line of input: the
    // button's index, or -1 when the line names none.
    int32 ButtonForAnswer(const char* line) const;
    int32 CountButtons() const { return fButtonCount; }
    const char* ButtonLabel(int32 index) const;
    const char* Title() const { return fTitle.c_str(); }
    const char* Text() const { return fText.c_str(); }

private:
    BAlert(const BAlert&) = delete;
    BAlert& operator=(const BAlert&) = delete;

    int32 mAskTerminal(int inFD, int outFD) const;
    int32 mAskLine(int inFD, int outFD) const;

    std::string fTitle;
    std::string fText;
    std::string fButtons[3];
    int32 fButtonCount;
    alert_type fType;
};
