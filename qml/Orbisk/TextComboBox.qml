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

    // The next entry after `from`, wrapping, that can be chosen and whose text starts with
    // `typed` in any case; -1 for none.
    function searchFrom(from, typed) {
        const wanted = typed.toLocaleLowerCase()
        for (let k = 1; k <= count; ++k) {
            const i = ((from + k) % count + count) % count
            if (entryEnabled(i) && entryText(i).toLocaleLowerCase().startsWith(wanted))
                return i
        }
        return -1
    }

    // A printable key without a command modifier: the text a type-to-search looks for.
    function searchText(event) {
        if (editable || event.key === Qt.Key_Space
                || (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)))
            return ""
        const text = event.text
        return text.length > 0 && text.charCodeAt(0) > 0x20 && text.charCodeAt(0) !== 0x7f ? text : ""
    }

    // The entry a navigation key or typed text leads to from `from`: -1 for none, -2 when the key
    // is not one of them.
    function targetFrom(from, event, typed) {
        if (event.key === Qt.Key_Up)
            return chooseableFrom(from - 1, -1)
        if (event.key === Qt.Key_Down)
            return chooseableFrom(from + 1, 1)
        if (event.key === Qt.Key_Home || event.key === Qt.Key_PageUp)
            return chooseableFrom(0, 1)
        if (event.key === Qt.Key_End || event.key === Qt.Key_PageDown)
            return chooseableFrom(count - 1, -1)
        if (typed !== "")
            return searchFrom(from, typed)
        return -2
    }

    model: texts ? texts.length : 0
    displayText: entryText(currentIndex)
    // The built-in wheel steps would land on entries that cannot be chosen; the wheel scrolls the
    // pane the box stands in.
    wheelEnabled: false

    // The open list takes its highlighted entry when the key is released.
    Keys.onReleased: (event) => {
        if (popup.visible && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space)
                && !entryEnabled(highlightedIndex))
            event.accepted = true
    }

    // The keys step over entries that cannot be chosen, as the mouse cannot pick them either. The
    // box's own type-to-search is replaced: its model is a count, so it matched the typed digit
    // against each entry's index and reached every entry, "0" the first.
    Keys.onPressed: (event) => {
        const typed = searchText(event)
        if (popup.visible) {
            if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space)
                    && !entryEnabled(highlightedIndex)) {
                event.accepted = true
                return
            }
            const found = targetFrom(highlightedIndex, event, typed)
            if (found === -2)
                return
            event.accepted = true
            // The highlight has no setter: it is stepped to the entry found.
            for (let steps = count; found >= 0 && highlightedIndex !== found && steps > 0; --steps) {
                if (highlightedIndex < found)
                    incrementCurrentIndex()
                else
                    decrementCurrentIndex()
            }
            return
        }
        const target = targetFrom(currentIndex, event, typed)
        if (target === -2)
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
