#pragma once

#include "ui/MessageBoxes.h"

#include <QHash>
#include <QList>
#include <QString>

namespace vela::test {

// Answers every message box instead of showing it, and remembers what was asked.
class BoxRecorder {
public:
    BoxRecorder() {
        ui::MessageBoxes::setAnswerer([this](const ui::MessageBox &box) {
            boxes.append(box);
            return answers.value(box.id, true);
        });
    }
    ~BoxRecorder() { ui::MessageBoxes::clearAnswerer(); }
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    QStringList ids() const {
        QStringList out;
        for (const auto &b : boxes)
            out << b.id;
        return out;
    }
    QStringList texts() const {
        QStringList out;
        for (const auto &b : boxes)
            out << b.text;
        return out;
    }
    void clear() { boxes.clear(); }

    QList<ui::MessageBox> boxes;
    QHash<QString, bool> answers; // id -> OK (true) or Cancel (false); OK when absent
};

} // namespace vela::test
