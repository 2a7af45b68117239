import QtQuick

Item {
    width: 10
    NoSuchType {
    }
}
