import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The program's logo, name, version, maker and its pages on social networks.
Window {
    id: aboutDialog

    title: qsTr("About %1").arg(backend.applicationName)
    modality: Qt.ApplicationModal
    flags: Qt.Dialog | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    color: appPalette.window
    width: 320
    minimumWidth: 320
    height: contentColumn.implicitHeight + 60
    minimumHeight: 200

    // Centred over the main window at every opening.
    function open() {
        if (transientParent) {
            x = transientParent.x + (transientParent.width - width) / 2
            y = transientParent.y + (transientParent.height - height) / 2
        }
        show()
        raise()
        requestActivate()
    }

    function escapeHtml(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                           .replace(/"/g, "&quot;")
    }

    readonly property string makerUrl: "https://" + backend.organizationDomain

    // The application font: a plain Text item uses it unless told otherwise.
    Text {
        id: appFont
        visible: false
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        context: Qt.WindowShortcut
        onActivated: aboutDialog.close()
    }

    ColumnLayout {
        id: contentColumn
        objectName: "contentColumn"
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        Image {
            id: logo
            objectName: "logo"
            Layout.alignment: Qt.AlignHCenter
            source: "qrc:/icons/about_logo.png"
            sourceSize.width: 128
            sourceSize.height: 128
            Layout.preferredWidth: 128
            Layout.preferredHeight: 128
        }

        Label {
            id: nameLabel
            objectName: "nameLabel"
            Layout.alignment: Qt.AlignHCenter
            text: backend.applicationName
            font.bold: true
            font.pointSize: appFont.font.pointSize + 4
        }

        Label {
            id: versionLabel
            objectName: "versionLabel"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Version %1").arg(backend.applicationVersion)
            font.italic: true
            font.pointSize: appFont.font.pointSize + 1
        }

        Label {
            id: makerLabel
            objectName: "makerLabel"
            Layout.alignment: Qt.AlignHCenter
            textFormat: Text.RichText
            text: qsTr("© %1 %2").arg(backend.aboutYears)
                  .arg("<a href=\"" + aboutDialog.escapeHtml(aboutDialog.makerUrl) + "\">"
                       + aboutDialog.escapeHtml(backend.organizationName) + "</a>")
            onLinkActivated: (link) => backend.openUrl(link)

            MouseArea {
                id: makerLinkArea
                objectName: "makerLinkArea"
                anchors.fill: parent
                acceptedButtons: Qt.NoButton
                cursorShape: makerLabel.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
            }
        }

        RowLayout {
            id: socialRow
            Layout.alignment: Qt.AlignHCenter
            spacing: 12

            ImageButton {
                id: redditButton
                objectName: "redditButton"
                implicitWidth: 20
                implicitHeight: 20
                imageName: "svg/reddit"
                baseColor: appPalette.window
                onClicked: backend.openUrl(backend.redditUrl)
            }
            ImageButton {
                id: facebookButton
                objectName: "facebookButton"
                implicitWidth: 20
                implicitHeight: 20
                imageName: "svg/facebook"
                baseColor: appPalette.window
                onClicked: backend.openUrl(backend.facebookUrl)
            }
            ImageButton {
                id: xButton
                objectName: "xButton"
                implicitWidth: 20
                implicitHeight: 20
                imageName: "svg/x"
                baseColor: appPalette.window
                onClicked: backend.openUrl(backend.twitterUrl)
            }
        }
    }
}
