<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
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
