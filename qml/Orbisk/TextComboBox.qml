import QtQuick
import QtQuick.Controls

// A combo box whose entry texts are a bound list. The model is only the number of entries, so a
// live language switch re-evaluates the texts without resetting the model and with it the
// current index (assigning a new model sets the current index to 0).
ComboBox {
    id: control

    property var texts: []
    // Entries drawn dimmed that cannot be chosen.
    property var disabledEntries: []

    function entryText(i) {
        return texts && i >= 0 && i < texts.length ? texts[i] : ""
    }

    function entryEnabled(i) {
        return disabledEntries.indexOf(i) < 0
    }

    // The nearest entry that can be chosen from `from` in steps of `step`; -1 for none.
    function chooseableFrom(from, step) {
        for (let i = from; i >= 0 && i < count; i += step) {
            if (entryEnabled(i))
                return i
        }
        return -1
    }

    model: texts ? texts.length : 0
    displayText: entryText(currentIndex)

    // The open list takes its highlighted entry when the key is released.
    Keys.onReleased: (event) => {
        if (popup.visible && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space)
                && !entryEnabled(highlightedIndex))
            event.accepted = true
    }

    // The keys step over entries that cannot be chosen, as the mouse cannot pick them either.
    Keys.onPressed: (event) => {
        if (popup.visible) {
            if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space)
                    && !entryEnabled(highlightedIndex))
                event.accepted = true
            return
        }
        let target = -2
        if (event.key === Qt.Key_Up)
            target = chooseableFrom(currentIndex - 1, -1)
        else if (event.key === Qt.Key_Down)
            target = chooseableFrom(currentIndex + 1, 1)
        else if (event.key === Qt.Key_Home || event.key === Qt.Key_PageUp)
            target = chooseableFrom(0, 1)
        else if (event.key === Qt.Key_End || event.key === Qt.Key_PageDown)
            target = chooseableFrom(count - 1, -1)
        else
            return
        event.accepted = true
        if (target >= 0 && target !== currentIndex) {
            currentIndex = target
            activated(target)
        }
    }

    delegate: ItemDelegate {
        required property int index
        width: ListView.view ? ListView.view.width : control.width
        text: control.entryText(index)
        enabled: control.entryEnabled(index)
        opacity: enabled ? 1.0 : 0.5
        highlighted: control.highlightedIndex === index
        hoverEnabled: control.hoverEnabled
    }
}
