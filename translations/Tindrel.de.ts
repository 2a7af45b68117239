<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>AboutDialog</name>
    <message>
        <source>About %1</source>
        <translation>Über %1</translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>Version %1</translation>
    </message>
    <message>
        <source>© %1 %2</source>
        <translation>© %1 %2</translation>
    </message>
</context>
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
    <message>
        <source>The metadata backup cannot be used (%1) and could not be moved aside: metadata is not backed up.</source>
        <translation>Die Metadatensicherung ist unbrauchbar (%1) und konnte nicht beiseitegelegt werden: Metadaten werden nicht gesichert.</translation>
    </message>
    <message>
        <source>The metadata backup could not be used (%1). It was moved to &quot;%2&quot;, and backups go to a new one.</source>
        <translation>Die Metadatensicherung war unbrauchbar (%1). Sie wurde nach „%2“ verschoben; Sicherungen gehen in eine neue.</translation>
    </message>
    <message>
        <source>The compression cache cannot be used (%1) and could not be moved aside.</source>
        <translation>Der Komprimierungscache ist unbrauchbar (%1) und konnte nicht beiseitegelegt werden.</translation>
    </message>
    <message>
        <source>The compression cache could not be used (%1). It was moved to &quot;%2&quot;, and a new one is started.</source>
        <translation>Der Komprimierungscache war unbrauchbar (%1). Er wurde nach „%2“ verschoben; ein neuer wird angelegt.</translation>
    </message>
</context>
<context>
    <name>BeforeAfterView</name>
    <message>
        <source>Original</source>
        <translation>Original</translation>
    </message>
    <message>
        <source>Compressed</source>
        <translation>Komprimiert</translation>
    </message>
</context>
<context>
    <name>CompressionCache</name>
    <message>
        <source>it is not a file</source>
        <translation>er ist keine Datei</translation>
    </message>
    <message>
        <source>it is damaged</source>
        <translation>er ist beschädigt</translation>
    </message>
    <message>
        <source>it holds no list of results</source>
        <translation>er enthält keine Liste von Ergebnissen</translation>
    </message>
</context>
<context>
    <name>CompressionEngine</name>
    <message>
        <source>Encoding failed</source>
        <translation>Kodierung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Not enough memory to compress this image</source>
        <translation>Nicht genug Arbeitsspeicher, um dieses Bild zu komprimieren</translation>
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
        <source>Cannot write to %1: %2</source>
        <translation>In %1 kann nicht geschrieben werden: %2</translation>
    </message>
    <message>
        <source>The file changed while it was compressed</source>
        <translation>Die Datei wurde während der Komprimierung geändert</translation>
    </message>
    <message>
        <source>The symbolic link was replaced by the compressed file; the file it pointed to is unchanged</source>
        <translation>Die symbolische Verknüpfung wurde durch die komprimierte Datei ersetzt; die Datei, auf die sie verwies, ist unverändert</translation>
    </message>
    <message>
        <source>the folder no longer exists</source>
        <translation>der Ordner existiert nicht mehr</translation>
    </message>
    <message>
        <source>Failed to write complete file to %1: %2</source>
        <translation>Die Datei konnte nicht vollständig nach %1 geschrieben werden: %2</translation>
    </message>
    <message>
        <source>Failed to flush %1 to disk: %2</source>
        <translation>%1 konnte nicht auf den Datenträger geschrieben werden: %2</translation>
    </message>
    <message>
        <source>Cannot create backup of %1: %2</source>
        <translation>Von %1 kann keine Sicherungskopie angelegt werden: %2</translation>
    </message>
    <message>
        <source>Cannot move temp file to %1: %2</source>
        <translation>Die temporäre Datei kann nicht nach %1 verschoben werden: %2</translation>
    </message>
    <message>
        <source>Animated image (%1 frames): only Lossless to the same format keeps every frame</source>
        <translation>Animiertes Bild (%1 Einzelbilder): nur „Verlustfrei“ im selben Format behält jedes Einzelbild</translation>
    </message>
    <message>
        <source>Animated image (%1 frames): its output would keep only the first frame</source>
        <translation>Animiertes Bild (%1 Einzelbilder): die Ausgabe behielte nur das erste Einzelbild</translation>
    </message>
    <message>
        <source>Image of %1 pages: its output would keep only the first page</source>
        <translation>Bild mit %1 Seiten: die Ausgabe behielte nur die erste Seite</translation>
    </message>
    <message>
        <source>File of %1 images: only Lossless to the same format keeps every image</source>
        <translation>Datei mit %1 Bildern: nur „Verlustfrei“ im selben Format behält jedes Bild</translation>
    </message>
    <message>
        <source>File of %1 images: its output would keep only the first image</source>
        <translation>Datei mit %1 Bildern: die Ausgabe behielte nur das erste Bild</translation>
    </message>
    <message>
        <source>Hard link broken: now a separate file</source>
        <translation>Hardlink aufgelöst: nun eine eigene Datei</translation>
    </message>
</context>
<context>
    <name>DownloadDialog</name>
    <message>
        <source>Exit and install</source>
        <translation>Beenden und installieren</translation>
    </message>
    <message>
        <source>Updating %1</source>
        <translation>%1 wird aktualisiert</translation>
    </message>
    <message>
        <source>%1 MB of %2 MB</source>
        <translation>%1 MB von %2 MB</translation>
    </message>
    <message>
        <source>Downloading update...</source>
        <translation>Update wird geladen …</translation>
    </message>
    <message>
        <source>Ready to install...</source>
        <translation>Bereit zur Installation …</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>Wird installiert …</translation>
    </message>
    <message>
        <source>Updating</source>
        <translation>Aktualisierung</translation>
    </message>
</context>
<context>
    <name>Estimates</name>
    <message>
        <source>%1%</source>
        <translation>%1 %</translation>
    </message>
</context>
<context>
    <name>FileNames</name>
    <message>
        <source>&quot;%1&quot; was not added: its name is not valid UTF-8, so it cannot be opened. Rename it to add it.</source>
        <translation>„%1“ wurde nicht hinzugefügt: Der Name ist kein gültiges UTF-8, daher kann die Datei nicht geöffnet werden. Benennen Sie sie um, um sie hinzuzufügen.</translation>
    </message>
    <message>
        <source>%1 files were not added, among them &quot;%2&quot;: their names are not valid UTF-8, so they cannot be opened. Rename them to add them.</source>
        <translation>%1 Dateien wurden nicht hinzugefügt, darunter „%2“: Ihre Namen sind kein gültiges UTF-8, daher können sie nicht geöffnet werden. Benennen Sie sie um, um sie hinzuzufügen.</translation>
    </message>
</context>
<context>
    <name>ImageCodecs</name>
    <message>
        <source>Not enough memory to compress this image</source>
        <translation>Nicht genug Arbeitsspeicher, um dieses Bild zu komprimieren</translation>
    </message>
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
    <message>
        <source>Not a regular file: a folder</source>
        <translation>Keine reguläre Datei: ein Ordner</translation>
    </message>
    <message>
        <source>Not a regular file: a named pipe</source>
        <translation>Keine reguläre Datei: eine benannte Pipe</translation>
    </message>
    <message>
        <source>Not a regular file: a device</source>
        <translation>Keine reguläre Datei: ein Gerät</translation>
    </message>
    <message>
        <source>Not a regular file: a socket</source>
        <translation>Keine reguläre Datei: ein Socket</translation>
    </message>
    <message>
        <source>Not a regular file</source>
        <translation>Keine reguläre Datei</translation>
    </message>
    <message>
        <source>Cannot open file: %1</source>
        <translation>Datei kann nicht geöffnet werden: %1</translation>
    </message>
    <message>
        <source>Cannot read file: %1</source>
        <translation>Datei kann nicht gelesen werden: %1</translation>
    </message>
    <message>
        <source>File too large to read: %1 MB (maximum %2 MB)</source>
        <translation>Datei zu groß zum Lesen: %1 MB (höchstens %2 MB)</translation>
    </message>
    <message>
        <source>Damaged EXIF data left out</source>
        <translation>Beschädigte EXIF-Daten weggelassen</translation>
    </message>
    <message>
        <source>Damaged metadata left out</source>
        <translation>Beschädigte Metadaten weggelassen</translation>
    </message>
    <message>
        <source>Metadata not written: %1</source>
        <translation>Metadaten nicht geschrieben: %1</translation>
    </message>
    <message>
        <source>IPTC data left out: this format has no place for it</source>
        <translation>IPTC-Daten weggelassen: Dieses Format hat keinen Platz dafür</translation>
    </message>
    <message>
        <source>Cancelled</source>
        <translation>Abgebrochen</translation>
    </message>
    <message>
        <source>Image too large: %1 MP (maximum %2 MP) - turn on Resize</source>
        <translation>Bild zu groß: %1 MP (höchstens %2 MP) – „Größe ändern“ aktivieren</translation>
    </message>
    <message>
        <source>Image too large: %1 MP (maximum %2 MP) - resize it smaller</source>
        <translation>Bild zu groß: %1 MP (höchstens %2 MP) – kleiner skalieren</translation>
    </message>
    <message>
        <source>Image too large: %1 MP (maximum %2 MP) - shrink it elsewhere</source>
        <translation>Bild zu groß: %1 MP (höchstens %2 MP) – vorher anderswo verkleinern</translation>
    </message>
</context>
<context>
    <name>ImageList</name>
    <message>
        <source>Show preview</source>
        <translation>Vorschau anzeigen</translation>
    </message>
    <message>
        <source>Show in Finder</source>
        <translation>Im Finder zeigen</translation>
    </message>
    <message>
        <source>Show compressed file in Finder</source>
        <translation>Komprimierte Datei im Finder zeigen</translation>
    </message>
    <message>
        <source>Add Files</source>
        <translation>Dateien hinzufügen</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Entfernen</translation>
    </message>
    <message>
        <source>Clear All</source>
        <translation>Alle entfernen</translation>
    </message>
    <message>
        <source>Search...</source>
        <translation>Suchen...</translation>
    </message>
    <message>
        <source>No Sort</source>
        <translation>Unsortiert</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>Größe</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message numerus="yes">
        <source>%n image(s)</source>
        <translation>
            <numerusform>%n Bild</numerusform>
            <numerusform>%n Bilder</numerusform>
        </translation>
    </message>
    <message>
        <source>Compress Selected (%1)</source>
        <translation>Auswahl komprimieren (%1)</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Compress All</source>
        <translation>Alle komprimieren</translation>
    </message>
    <message>
        <source>Drop images here
or click Add Files</source>
        <translation>Bilder hier ablegen
oder auf „Dateien hinzufügen“ klicken</translation>
    </message>
    <message>
        <source>target not reached</source>
        <translation>Ziel nicht erreicht</translation>
    </message>
    <message>
        <source>Even the smallest encoding is %1, above the target of %2: the image holds too much detail for that size.</source>
        <translation>Selbst die kleinste Kodierung ist %1 groß und liegt über dem Ziel von %2: Das Bild enthält zu viele Details für diese Größe.</translation>
    </message>
    <message>
        <source>Cancelling…</source>
        <translation>Wird abgebrochen …</translation>
    </message>
    <message>
        <source>Will fail: %1</source>
        <translation>Schlägt fehl: %1</translation>
    </message>
    <message>
        <source>estimating...</source>
        <translation>wird geschätzt …</translation>
    </message>
    <message>
        <source>Even the smallest encoding comes to about %1, above the target of %2: the image holds too much detail for that size.</source>
        <translation>Selbst die kleinste Kodierung kommt auf etwa %1 und liegt über dem Ziel von %2: Das Bild enthält zu viele Details für diese Größe.</translation>
    </message>
</context>
<context>
    <name>ImageSettings</name>
    <message>
        <source>%1 bit</source>
        <translation>%1 Bit</translation>
    </message>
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
    <message>
        <source>%1 frames</source>
        <translation>%1 Einzelbilder</translation>
    </message>
    <message>
        <source>%1 pages</source>
        <translation>%1 Seiten</translation>
    </message>
    <message>
        <source>%1 images</source>
        <translation>%1 Bilder</translation>
    </message>
</context>
<context>
    <name>MetadataStore</name>
    <message>
        <source>it is not a database</source>
        <translation>sie ist keine Datenbank</translation>
    </message>
    <message>
        <source>it is damaged</source>
        <translation>sie ist beschädigt</translation>
    </message>
    <message>
        <source>it is not a file</source>
        <translation>sie ist keine Datei</translation>
    </message>
    <message>
        <source>it holds another program&apos;s data</source>
        <translation>sie enthält Daten eines anderen Programms</translation>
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
    <name>PreviewLoading</name>
    <message>
        <source>Original</source>
        <translation>Original</translation>
    </message>
    <message>
        <source>Preview</source>
        <translation>Vorschau</translation>
    </message>
    <message>
        <source>Updating...</source>
        <translation>Wird aktualisiert …</translation>
    </message>
</context>
<context>
    <name>PreviewPane</name>
    <message>
        <source>Original</source>
        <translation>Original</translation>
    </message>
    <message>
        <source>Preview</source>
        <translation>Vorschau</translation>
    </message>
    <message>
        <source>Compressed</source>
        <translation>Komprimiert</translation>
    </message>
    <message>
        <source>Already compressed - showing the actual result</source>
        <translation>Bereits komprimiert – das tatsächliche Ergebnis wird gezeigt</translation>
    </message>
    <message>
        <source>Open in separate window</source>
        <translation>In eigenem Fenster öffnen</translation>
    </message>
    <message>
        <source>Too large to preview</source>
        <translation>Zu groß für die Vorschau</translation>
    </message>
</context>
<context>
    <name>PreviewWindow</name>
    <message>
        <source>Preview</source>
        <translation>Vorschau</translation>
    </message>
    <message>
        <source>Too large to preview</source>
        <translation>Zu groß für die Vorschau</translation>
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
<context>
    <name>SettingsDialog</name>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>General</source>
        <translation>Allgemein</translation>
    </message>
    <message>
        <source>Advanced</source>
        <translation>Erweitert</translation>
    </message>
    <message>
        <source>Language</source>
        <translation>Sprache</translation>
    </message>
    <message>
        <source>Output Folder</source>
        <translation>Ausgabeordner</translation>
    </message>
    <message>
        <source>Save to source folder</source>
        <translation>Im Quellordner speichern</translation>
    </message>
    <message>
        <source>Overwrite existing files</source>
        <translation>Vorhandene Dateien überschreiben</translation>
    </message>
    <message>
        <source>Show live preview</source>
        <translation>Live-Vorschau anzeigen</translation>
    </message>
    <message>
        <source>Metadata</source>
        <translation>Metadaten</translation>
    </message>
    <message>
        <source>Keep metadata</source>
        <translation>Metadaten behalten</translation>
    </message>
    <message>
        <source>Date / Time</source>
        <translation>Datum / Uhrzeit</translation>
    </message>
    <message>
        <source>Camera / Lens</source>
        <translation>Kamera / Objektiv</translation>
    </message>
    <message>
        <source>GPS location</source>
        <translation>GPS-Standort</translation>
    </message>
    <message>
        <source>Copyright</source>
        <translation>Urheberrecht</translation>
    </message>
    <message>
        <source>Optimisation level</source>
        <translation>Optimierungsstufe</translation>
    </message>
    <message>
        <source>Controls PNG post-optimization (Zopfli iterations). Higher levels produce smaller files but take longer.</source>
        <translation>Steuert die PNG-Nachoptimierung (Zopfli-Durchläufe). Höhere Stufen ergeben kleinere Dateien, dauern aber länger.</translation>
    </message>
    <message>
        <source>Fast</source>
        <translation>Schnell</translation>
    </message>
    <message>
        <source>Normal</source>
        <translation>Normal</translation>
    </message>
    <message>
        <source>Extra</source>
        <translation>Extra</translation>
    </message>
    <message>
        <source>Insane</source>
        <translation>Extrem</translation>
    </message>
    <message>
        <source>Color profiles</source>
        <translation>Farbprofile</translation>
    </message>
    <message>
        <source>Strip color profiles (ICC)</source>
        <translation>Farbprofile entfernen (ICC)</translation>
    </message>
    <message>
        <source>Removes embedded ICC color profiles from all output files. Reduces file size. Recommended for web use.</source>
        <translation>Entfernt eingebettete ICC-Farbprofile aus allen Ausgabedateien. Verringert die Dateigröße. Für das Web empfohlen.</translation>
    </message>
    <message>
        <source>Output</source>
        <translation>Ausgabe</translation>
    </message>
    <message>
        <source>Keep folder structure</source>
        <translation>Ordnerstruktur beibehalten</translation>
    </message>
    <message>
        <source>Root folder:</source>
        <translation>Stammordner:</translation>
    </message>
    <message>
        <source>Watch Folder</source>
        <translation>Überwachter Ordner</translation>
    </message>
    <message>
        <source>Auto-compress new files</source>
        <translation>Neue Dateien automatisch komprimieren</translation>
    </message>
    <message>
        <source>Not set</source>
        <translation>Nicht festgelegt</translation>
    </message>
    <message>
        <source>Auto-compressed: %1 files</source>
        <translation>Automatisch komprimiert: %1 Dateien</translation>
    </message>
</context>
<context>
    <name>SettingsPanel</name>
    <message>
        <source>%1% of original</source>
        <translation>%1 % des Originals</translation>
    </message>
    <message>
        <source>Compression</source>
        <translation>Komprimierung</translation>
    </message>
    <message>
        <source>Preset:</source>
        <translation>Vorgabe:</translation>
    </message>
    <message>
        <source>Custom</source>
        <translation>Benutzerdefiniert</translation>
    </message>
    <message>
        <source>Format:</source>
        <translation>Format:</translation>
    </message>
    <message>
        <source>Same as source</source>
        <translation>Wie Quelle</translation>
    </message>
    <message>
        <source>AVIF: some metadata fields may not survive conversion</source>
        <translation>AVIF: Einige Metadatenfelder gehen bei der Umwandlung eventuell verloren</translation>
    </message>
    <message>
        <source>WebP: some metadata fields may not survive conversion</source>
        <translation>WebP: Einige Metadatenfelder gehen bei der Umwandlung eventuell verloren</translation>
    </message>
    <message>
        <source>Mode:</source>
        <translation>Modus:</translation>
    </message>
    <message>
        <source>Auto (Quality)</source>
        <translation>Automatisch (Qualität)</translation>
    </message>
    <message>
        <source>Lossless</source>
        <translation>Verlustfrei</translation>
    </message>
    <message>
        <source>Target Size</source>
        <translation>Zielgröße</translation>
    </message>
    <message>
        <source>Reduce to %</source>
        <translation>Auf % verkleinern</translation>
    </message>
    <message>
        <source>Smart (looks identical)</source>
        <translation>Smart (sieht gleich aus)</translation>
    </message>
    <message>
        <source>Quality:</source>
        <translation>Qualität:</translation>
    </message>
    <message>
        <source>Target:</source>
        <translation>Ziel:</translation>
    </message>
    <message>
        <source>Reduce to:</source>
        <translation>Verkleinern auf:</translation>
    </message>
    <message>
        <source>Automatically finds the smallest size that still looks identical to the original. Nothing to set.</source>
        <translation>Findet automatisch die kleinste Größe, die noch genauso aussieht wie das Original. Nichts einzustellen.</translation>
    </message>
    <message>
        <source>Optimization:</source>
        <translation>Optimierung:</translation>
    </message>
    <message>
        <source>Fast</source>
        <translation>Schnell</translation>
    </message>
    <message>
        <source>Normal</source>
        <translation>Normal</translation>
    </message>
    <message>
        <source>Extra</source>
        <translation>Extra</translation>
    </message>
    <message>
        <source>Insane</source>
        <translation>Extrem</translation>
    </message>
    <message>
        <source>Resize</source>
        <translation>Größe ändern</translation>
    </message>
    <message>
        <source>Enable resize</source>
        <translation>Größe ändern aktivieren</translation>
    </message>
    <message>
        <source>By Width</source>
        <translation>Nach Breite</translation>
    </message>
    <message>
        <source>By Height</source>
        <translation>Nach Höhe</translation>
    </message>
    <message>
        <source>Short Side</source>
        <translation>Kurze Seite</translation>
    </message>
    <message>
        <source>Long Side</source>
        <translation>Lange Seite</translation>
    </message>
    <message>
        <source>Percent</source>
        <translation>Prozent</translation>
    </message>
    <message>
        <source>Output</source>
        <translation>Ausgabe</translation>
    </message>
    <message>
        <source>Save to source folder</source>
        <translation>Im Quellordner speichern</translation>
    </message>
    <message>
        <source>Overwrite existing</source>
        <translation>Vorhandene überschreiben</translation>
    </message>
    <message>
        <source>HEIC: some metadata fields may not survive conversion</source>
        <translation>HEIC: Einige Metadatenfelder gehen bei der Umwandlung eventuell verloren</translation>
    </message>
</context>
<context>
    <name>StatusBar</name>
    <message>
        <source>grew by %1 (+%2%)</source>
        <translation>%1 größer (+%2 %)</translation>
    </message>
    <message>
        <source>~%1 s</source>
        <translation>~%1 s</translation>
    </message>
    <message>
        <source>~%1 min</source>
        <translation>~%1 min</translation>
    </message>
    <message>
        <source>~%1 h</source>
        <translation>~%1 h</translation>
    </message>
    <message>
        <source>~%1 h %2 min</source>
        <translation>~%1 h %2 min</translation>
    </message>
    <message>
        <source>saved %1 (-%2%)</source>
        <translation>%1 gespart (-%2 %)</translation>
    </message>
    <message>
        <source>Done: %1</source>
        <translation>Fertig: %1</translation>
    </message>
    <message>
        <source>up to -%1%</source>
        <translation>bis zu -%1 %</translation>
    </message>
    <message>
        <source>Compressing %1 of %2</source>
        <translation>Komprimiere %1 von %2</translation>
    </message>
    <message>
        <source>%1 left</source>
        <translation>noch %1</translation>
    </message>
    <message>
        <source>Ready: %1</source>
        <translation>Bereit: %1</translation>
    </message>
    <message>
        <source>%1 selected - %2</source>
        <translation>%1 ausgewählt – %2</translation>
    </message>
    <message>
        <source>Total saved since install: %1</source>
        <translation>Seit der Installation insgesamt gespart: %1</translation>
    </message>
    <message>
        <source>Failed: %1</source>
        <translation>Fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>Pending: %1</source>
        <translation>Ausstehend: %1</translation>
    </message>
    <message numerus="yes">
        <source>%n image(s)</source>
        <translation>
            <numerusform>%n Bild</numerusform>
            <numerusform>%n Bilder</numerusform>
        </translation>
    </message>
    <message>
        <source>Cancelling…</source>
        <translation>Wird abgebrochen …</translation>
    </message>
    <message numerus="yes">
        <source>%n not yet measured</source>
        <translation>
            <numerusform>%n noch nicht gemessen</numerusform>
            <numerusform>%n noch nicht gemessen</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n will fail</source>
        <translation>
            <numerusform>%n schlägt fehl</numerusform>
            <numerusform>%n schlagen fehl</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>UpdateChecker</name>
    <message>
        <source>redirect to %1 refused</source>
        <translation>Weiterleitung nach %1 abgelehnt</translation>
    </message>
    <message>
        <source>the reply is larger than the allowed size</source>
        <translation>die Antwort ist größer als erlaubt</translation>
    </message>
    <message>
        <source>the server redirected the request too many times</source>
        <translation>der Server hat die Anfrage zu oft weitergeleitet</translation>
    </message>
    <message>
        <source>the server answered with status %1</source>
        <translation>der Server antwortete mit Status %1</translation>
    </message>
    <message>
        <source>the server did not complete the reply within %1 seconds</source>
        <translation>der Server hat die Antwort nicht innerhalb von %1 Sekunden abgeschlossen</translation>
    </message>
    <message>
        <source>Can&apos;t check for update: %1</source>
        <translation>Suche nach Updates nicht möglich: %1</translation>
    </message>
    <message>
        <source>Failed to parse version information data.</source>
        <comment>Updater error message</comment>
        <translation>Die Versionsinformationen konnten nicht gelesen werden.</translation>
    </message>
    <message>
        <source>No update is available for this system.</source>
        <translation>Für dieses System ist kein Update verfügbar.</translation>
    </message>
    <message>
        <source>Can&apos;t update application started from disk image</source>
        <translation>Ein aus einem Disk-Image gestartetes Programm kann nicht aktualisiert werden</translation>
    </message>
    <message>
        <source>invalid installer name</source>
        <translation>ungültiger Name des Installationsprogramms</translation>
    </message>
    <message>
        <source>Can&apos;t open file: %1</source>
        <translation>Datei kann nicht geöffnet werden: %1</translation>
    </message>
    <message>
        <source>Can&apos;t get update: %1</source>
        <translation>Update kann nicht geladen werden: %1</translation>
    </message>
    <message>
        <source>Can&apos;t save the update to %1: %2</source>
        <comment>Updater error message</comment>
        <translation>Das Update kann nicht unter %1 gespeichert werden: %2</translation>
    </message>
    <message>
        <source>no data received</source>
        <translation>keine Daten empfangen</translation>
    </message>
    <message>
        <source>%1 of %2 bytes were saved</source>
        <translation>%1 von %2 Bytes wurden gespeichert</translation>
    </message>
    <message>
        <source>Exit and install update</source>
        <comment>Action text</comment>
        <translation>Beenden und Update installieren</translation>
    </message>
    <message>
        <source>Download update</source>
        <comment>Action text</comment>
        <translation>Update laden</translation>
    </message>
    <message>
        <source>Cancel downloading</source>
        <comment>Action text</comment>
        <translation>Laden abbrechen</translation>
    </message>
    <message>
        <source>Installer file not found at %1. Please download the update again.</source>
        <comment>Updater error message</comment>
        <translation>Das Installationsprogramm wurde unter %1 nicht gefunden. Bitte laden Sie das Update erneut.</translation>
    </message>
    <message>
        <source>Can&apos;t install update: %1</source>
        <translation>Das Update kann nicht installiert werden: %1</translation>
    </message>
    <message>
        <source>Can&apos;t install update. You can run the downloaded installer manually: %1</source>
        <comment>Updater error message</comment>
        <translation>Das Update kann nicht installiert werden. Sie können das geladene Installationsprogramm selbst öffnen: %1</translation>
    </message>
    <message numerus="yes">
        <source>the disk image holds %n applications</source>
        <translation>
            <numerusform>das Disk-Image enthält %n Programm</numerusform>
            <numerusform>das Disk-Image enthält %n Programme</numerusform>
        </translation>
    </message>
    <message>
        <source>The running program is not an application bundle</source>
        <translation>Das laufende Programm ist kein Programmpaket</translation>
    </message>
    <message>
        <source>Authorization cancelled</source>
        <translation>Berechtigungsabfrage abgebrochen</translation>
    </message>
    <message>
        <source>Authorized install failed &apos;%1&apos;</source>
        <translation>Die Installation mit Berechtigung nach „%1“ ist fehlgeschlagen</translation>
    </message>
</context>
<context>
    <name>UpdateDialog</name>
    <message numerus="yes">
        <source>%n years</source>
        <translation>
            <numerusform>%n Jahr</numerusform>
            <numerusform>%n Jahren</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n months</source>
        <translation>
            <numerusform>%n Monat</numerusform>
            <numerusform>%n Monaten</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n days</source>
        <translation>
            <numerusform>%n Tag</numerusform>
            <numerusform>%n Tagen</numerusform>
        </translation>
    </message>
    <message>
        <source>Version %1</source>
        <translation>Version %1</translation>
    </message>
    <message>
        <source>Update available!</source>
        <translation>Update verfügbar!</translation>
    </message>
    <message>
        <source>A new version of &lt;b&gt;%appName&lt;/b&gt; is available!</source>
        <translation>Eine neue Version von &lt;b&gt;%appName&lt;/b&gt; ist verfügbar!</translation>
    </message>
    <message>
        <source>%appName &lt;b&gt;%newVersion&lt;/b&gt; is available - you have &lt;b&gt;%oldVersion&lt;/b&gt;. Would you like to download it now?</source>
        <translation>%appName &lt;b&gt;%newVersion&lt;/b&gt; ist verfügbar – Sie haben &lt;b&gt;%oldVersion&lt;/b&gt;. Möchten Sie das Update jetzt laden?</translation>
    </message>
    <message>
        <source>Your version was released more than &lt;b&gt;%releasePeriod&lt;/b&gt; ago.</source>
        <translation>Ihre Version wurde vor mehr als &lt;b&gt;%releasePeriod&lt;/b&gt; veröffentlicht.</translation>
    </message>
    <message>
        <source>Since then, &lt;b&gt;%numUpdates&lt;/b&gt; versions have been released.</source>
        <translation>Seitdem sind &lt;b&gt;%numUpdates&lt;/b&gt; neue Versionen erschienen.</translation>
    </message>
    <message>
        <source>Release notes:</source>
        <translation>Versionshinweise:</translation>
    </message>
    <message>
        <source>Skip this version</source>
        <translation>Diese Version überspringen</translation>
    </message>
    <message>
        <source>Remind later</source>
        <translation>Später erinnern</translation>
    </message>
    <message>
        <source>Install update</source>
        <translation>Update installieren</translation>
    </message>
</context>
<context>
    <name>UpdateInfoDialog</name>
    <message>
        <source>Update</source>
        <extracomment>noun, title of dialog about &apos;checking for updates&apos;</extracomment>
        <translation>Update</translation>
    </message>
    <message>
        <source>Checking for update...</source>
        <translation>Suche nach Updates …</translation>
    </message>
</context>
<context>
    <name>UpdateInstall</name>
    <message>
        <source>updates are downloaded but not installed on Linux</source>
        <translation>unter Linux werden Updates geladen, aber nicht installiert</translation>
    </message>
    <message>
        <source>Disk images cannot be mounted here: %1</source>
        <translation>Disk-Images können hier nicht aktiviert werden: %1</translation>
    </message>
    <message>
        <source>Code signatures cannot be checked here: %1</source>
        <translation>Codesignaturen können hier nicht geprüft werden: %1</translation>
    </message>
    <message>
        <source>No privileged copy is available here: %1</source>
        <translation>Kopieren mit Berechtigung ist hier nicht möglich: %1</translation>
    </message>
    <message>
        <source>No application bundle to relaunch: %1</source>
        <translation>Kein Programmpaket zum Neustarten: %1</translation>
    </message>
    <message>
        <source>Disk images cannot be opened here: %1</source>
        <translation>Disk-Images können hier nicht geöffnet werden: %1</translation>
    </message>
</context>
<context>
    <name>Updater</name>
    <message>
        <source>You have the latest version</source>
        <translation>Sie haben die neueste Version</translation>
    </message>
    <message>
        <source>Failed to update</source>
        <translation>Aktualisierung fehlgeschlagen</translation>
    </message>
</context>
<context>
    <name>WriteErrors</name>
    <message>
        <source>no space left on the disk</source>
        <translation>kein Platz mehr auf dem Datenträger</translation>
    </message>
    <message>
        <source>the disk quota is used up</source>
        <translation>das Kontingent auf dem Datenträger ist aufgebraucht</translation>
    </message>
    <message>
        <source>the file is too large for the disk</source>
        <translation>die Datei ist zu groß für den Datenträger</translation>
    </message>
    <message>
        <source>the disk is read-only</source>
        <translation>der Datenträger ist schreibgeschützt</translation>
    </message>
    <message>
        <source>permission denied</source>
        <translation>keine Berechtigung</translation>
    </message>
    <message>
        <source>the disk reported an error</source>
        <translation>der Datenträger meldete einen Fehler</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>&amp;File</source>
        <translation>&amp;Datei</translation>
    </message>
    <message>
        <source>&amp;Add Files...</source>
        <translation>Dateien &amp;hinzufügen...</translation>
    </message>
    <message>
        <source>Compress &amp;Selected</source>
        <translation>&amp;Auswahl komprimieren</translation>
    </message>
    <message>
        <source>&amp;Compress All</source>
        <translation>Alle &amp;komprimieren</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>&amp;Beenden</translation>
    </message>
    <message>
        <source>&amp;Edit</source>
        <translation>&amp;Bearbeiten</translation>
    </message>
    <message>
        <source>Select &amp;All</source>
        <translation>&amp;Alles auswählen</translation>
    </message>
    <message>
        <source>&amp;Remove Selected</source>
        <translation>Auswahl en&amp;tfernen</translation>
    </message>
    <message>
        <source>C&amp;lear All</source>
        <translation>Alle ent&amp;fernen</translation>
    </message>
    <message>
        <source>&amp;Settings...</source>
        <translation>&amp;Einstellungen...</translation>
    </message>
    <message>
        <source>&amp;Help</source>
        <translation>&amp;Hilfe</translation>
    </message>
    <message>
        <source>Check for &amp;Updates...</source>
        <translation>Nach &amp;Updates suchen...</translation>
    </message>
    <message>
        <source>&amp;About %1</source>
        <translation>&amp;Über %1</translation>
    </message>
    <message>
        <source>Drop images here</source>
        <translation>Bilder hier ablegen</translation>
    </message>
    <message>
        <source>Select Images</source>
        <translation>Bilder auswählen</translation>
    </message>
    <message>
        <source>Images</source>
        <translation>Bilder</translation>
    </message>
    <message>
        <source>Remove Selected</source>
        <translation>Auswahl entfernen</translation>
    </message>
    <message numerus="yes">
        <source>Remove %n selected image(s)?</source>
        <translation>
            <numerusform>%n ausgewähltes Bild entfernen?</numerusform>
            <numerusform>%n ausgewählte Bilder entfernen?</numerusform>
        </translation>
    </message>
    <message>
        <source>Clear All</source>
        <translation>Alle entfernen</translation>
    </message>
    <message numerus="yes">
        <source>Remove all %n image(s)?</source>
        <translation>
            <numerusform>%n Bild entfernen?</numerusform>
            <numerusform>Alle %n Bilder entfernen?</numerusform>
        </translation>
    </message>
</context>
</TS>
