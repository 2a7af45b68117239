<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>AppMover</name>
    <message>
        <source>Could not copy myself to &apos;%1&apos;</source>
        <translation>Das Programm konnte sich nicht nach „%1“ kopieren</translation>
    </message>
    <message>
        <source>Failed to trash &apos;%1&apos;</source>
        <translation>„%1“ konnte nicht in den Papierkorb gelegt werden</translation>
    </message>
    <message>
        <source>Move to Applications folder in your Home folder?</source>
        <translation>In den Ordner „Programme“ in Ihrem Benutzerordner bewegen?</translation>
    </message>
    <message>
        <source>Move to Applications folder?</source>
        <translation>In den Ordner „Programme“ bewegen?</translation>
    </message>
    <message>
        <source>I can move myself to the Applications folder if you&apos;d like.</source>
        <translation>Auf Wunsch kann sich das Programm selbst in den Ordner „Programme“ bewegen.</translation>
    </message>
    <message>
        <source>Note that this will require an administrator password.</source>
        <translation>Dafür ist ein Administratorpasswort erforderlich.</translation>
    </message>
    <message>
        <source>This will keep your Downloads folder uncluttered.</source>
        <translation>So bleibt Ihr Ordner „Downloads“ aufgeräumt.</translation>
    </message>
    <message>
        <source>Do not show this message again</source>
        <translation>Diese Meldung nicht mehr anzeigen</translation>
    </message>
    <message>
        <source>Move to Applications Folder</source>
        <translation>In „Programme“ bewegen</translation>
    </message>
    <message>
        <source>Do Not Move</source>
        <translation>Nicht bewegen</translation>
    </message>
    <message>
        <source>Could not copy myself to &apos;%1&apos; with authorization</source>
        <translation>Das Programm konnte sich auch mit Berechtigung nicht nach „%1“ kopieren</translation>
    </message>
    <message>
        <source>Failed to create folder &apos;%1&apos;</source>
        <translation>Der Ordner „%1“ konnte nicht angelegt werden</translation>
    </message>
</context>
<context>
    <name>ApplicationViewer</name>
    <message>
        <source>Automatic</source>
        <translation>Automatisch</translation>
    </message>
</context>
<context>
    <name>CompressionEngine</name>
    <message>
        <source>Encoding failed</source>
        <translation>Kodierung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Failed to write file</source>
        <translation>Datei konnte nicht geschrieben werden</translation>
    </message>
    <message>
        <source>Cannot read image</source>
        <translation>Bild kann nicht gelesen werden</translation>
    </message>
    <message>
        <source>Failed to encode image</source>
        <translation>Bild konnte nicht kodiert werden</translation>
    </message>
    <message>
        <source>Target size is too small to fit the image&apos;s metadata - increase the target or disable Keep Metadata</source>
        <translation>Die Zielgröße ist zu klein für die Metadaten des Bildes – erhöhen Sie die Zielgröße oder schalten Sie „Metadaten behalten“ aus</translation>
    </message>
    <message>
        <source>Cannot read source file</source>
        <translation>Quelldatei kann nicht gelesen werden</translation>
    </message>
    <message>
        <source>Failed to read source file</source>
        <translation>Quelldatei konnte nicht gelesen werden</translation>
    </message>
    <message>
        <source>Cannot write to %1</source>
        <translation>In %1 kann nicht geschrieben werden</translation>
    </message>
    <message>
        <source>Failed to write complete file to %1</source>
        <translation>Die Datei konnte nicht vollständig nach %1 geschrieben werden</translation>
    </message>
    <message>
        <source>Failed to flush %1 to disk</source>
        <translation>%1 konnte nicht auf den Datenträger geschrieben werden</translation>
    </message>
    <message>
        <source>Cannot create backup of %1</source>
        <translation>Von %1 kann keine Sicherungskopie angelegt werden</translation>
    </message>
    <message>
        <source>Cannot move temp file to %1</source>
        <translation>Die temporäre Datei kann nicht nach %1 verschoben werden</translation>
    </message>
</context>
<context>
    <name>ImageCodecs</name>
    <message>
        <source>HEIC format not supported on this system</source>
        <translation>Das HEIC-Format wird auf diesem System nicht unterstützt</translation>
    </message>
    <message>
        <source>AVIF format not supported on this system</source>
        <translation>Das AVIF-Format wird auf diesem System nicht unterstützt</translation>
    </message>
    <message>
        <source>Image file is truncated</source>
        <translation>Die Bilddatei ist unvollständig</translation>
    </message>
    <message>
        <source>Image too large: %1 MP (maximum %2 MP)</source>
        <translation>Bild zu groß: %1 MP (höchstens %2 MP)</translation>
    </message>
    <message>
        <source>Cannot read image</source>
        <translation>Bild kann nicht gelesen werden</translation>
    </message>
</context>
<context>
    <name>ImageSettings</name>
    <message>
        <source>Date</source>
        <translation>Datum</translation>
    </message>
    <message>
        <source>Camera</source>
        <translation>Kamera</translation>
    </message>
    <message>
        <source>GPS</source>
        <translation>GPS</translation>
    </message>
    <message>
        <source>Copyright</source>
        <translation>Urheberrecht</translation>
    </message>
</context>
<context>
    <name>OutputSettings</name>
    <message>
        <source>Compressed by %1</source>
        <translation>Mit %1 komprimiert</translation>
    </message>
</context>
<context>
    <name>ResizeSettings</name>
    <message>
        <source>Keep Original size</source>
        <translation>Originalgröße beibehalten</translation>
    </message>
    <message numerus="yes">
        <source>%npx by Width</source>
        <comment>description</comment>
        <translation>
            <numerusform>Breite: %n px</numerusform>
            <numerusform>Breite: %n px</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%npx by Height</source>
        <comment>description</comment>
        <translation>
            <numerusform>Höhe: %n px</numerusform>
            <numerusform>Höhe: %n px</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%npx by Short Side</source>
        <comment>description</comment>
        <translation>
            <numerusform>Kürzere Seite: %n px</numerusform>
            <numerusform>Kürzere Seite: %n px</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%npx by Long Side</source>
        <comment>description</comment>
        <translation>
            <numerusform>Längere Seite: %n px</numerusform>
            <numerusform>Längere Seite: %n px</numerusform>
        </translation>
    </message>
    <message>
        <source>%1% of original</source>
        <comment>description</comment>
        <translation>%1 % des Originals</translation>
    </message>
</context>
</TS>
