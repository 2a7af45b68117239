<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>ImageList</name>
    <message numerus="yes">
        <source>%n image(s)</source>
        <translation>
            <numerusform>%n image</numerusform>
            <numerusform>%n images</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ResizeSettings</name>
    <message numerus="yes">
        <source>%npx by Width</source>
        <comment>description</comment>
        <translation>
            <numerusform>%npx by Width</numerusform>
            <numerusform>%npx by Width</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%npx by Height</source>
        <comment>description</comment>
        <translation>
            <numerusform>%npx by Height</numerusform>
            <numerusform>%npx by Height</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%npx by Short Side</source>
        <comment>description</comment>
        <translation>
            <numerusform>%npx by Short Side</numerusform>
            <numerusform>%npx by Short Side</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%npx by Long Side</source>
        <comment>description</comment>
        <translation>
            <numerusform>%npx by Long Side</numerusform>
            <numerusform>%npx by Long Side</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>StatusBar</name>
    <message numerus="yes">
        <source>%n image(s)</source>
        <translation>
            <numerusform>%n image</numerusform>
            <numerusform>%n images</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n not yet measured</source>
        <translation>
            <numerusform>%n not yet measured</numerusform>
            <numerusform>%n not yet measured</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n will fail</source>
        <translation>
            <numerusform>%n will fail</numerusform>
            <numerusform>%n will fail</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>UpdateChecker</name>
    <message numerus="yes">
        <source>the disk image holds %n applications</source>
        <translation>
            <numerusform>the disk image holds %n application</numerusform>
            <numerusform>the disk image holds %n applications</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>UpdateDialog</name>
    <message numerus="yes">
        <source>%n years</source>
        <translation>
            <numerusform>%n year</numerusform>
            <numerusform>%n years</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n months</source>
        <translation>
            <numerusform>%n month</numerusform>
            <numerusform>%n months</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n days</source>
        <translation>
            <numerusform>%n day</numerusform>
            <numerusform>%n days</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>main</name>
    <message numerus="yes">
        <source>Remove %n selected image(s)?</source>
        <translation>
            <numerusform>Remove %n selected image?</numerusform>
            <numerusform>Remove %n selected images?</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Remove all %n image(s)?</source>
        <translation>
            <numerusform>Remove %n image?</numerusform>
            <numerusform>Remove all %n images?</numerusform>
        </translation>
    </message>
</context>
</TS>
