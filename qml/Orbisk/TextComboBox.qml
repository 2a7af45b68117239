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

    model: texts ? texts.length : 0
    displayText: entryText(currentIndex)

    delegate: ItemDelegate {
        required property int index
        width: ListView.view ? ListView.view.width : control.width
        text: control.entryText(index)
        enabled: control.disabledEntries.indexOf(index) < 0
        opacity: enabled ? 1.0 : 0.5
        highlighted: control.highlightedIndex === index
        hoverEnabled: control.hoverEnabled
    }
}
