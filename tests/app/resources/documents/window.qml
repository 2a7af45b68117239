import QtQuick

Window {
    width: 20
    height: 20
}
