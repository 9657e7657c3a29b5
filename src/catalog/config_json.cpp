#include "catalog/config_json.h"

const char* const CONFIG_JSON = R"json(/*
 * Built-in catalog. It keeps only what the program needs to run offline: the
 * tool name, the wizard pages and the default ways of finding a device.
 * Everything else comes from the web catalog included below, and values
 * loaded from the web may override the ones given here.
 */
{
    "toolname": "Korvan Updater",
    /* The wizard pages, in order. A text the user reads may be given in
       several languages, {"en": ..., "de": ...}: the user's is shown, else
       the English one. */
    "pages": [
        {
            "id": "greeting",
            "type": "html",
            "title": {"en": "Step 1 of 3: Connect device", "de": "Schritt 1 von 3: Gerät anschließen"},
            "text": {
                "en": [
                    "<p><br/>This wizard helps you to update your device to the latest firmware. Before continuing, please make sure that:</p><p/>",
                    "<ul><li><b>USB</b> is connected</li><li><b>Network</b> (e.g. DANTE Primary - if any) is connected</li><li><b>Power</b> is switched on</li></ul></b>"
                ],
                "de": [
                    "<p><br/>Dieser Assistent hilft Ihnen, Ihr Gerät auf die neueste Firmware zu aktualisieren. Bitte stellen Sie vor dem Fortfahren sicher, dass:</p><p/>",
                    "<ul><li><b>USB</b> angeschlossen ist</li><li><b>Netzwerk</b> (z. B. DANTE Primary - falls vorhanden) angeschlossen ist</li><li><b>Strom</b> eingeschaltet ist</li></ul></b>"
                ]
            }
        },
        {
            "id": "versions",
            "type": "versions",
            "title": {"en": "Step 2 of 3: Select firmware package", "de": "Schritt 2 von 3: Firmware-Paket auswählen"}
        },
        {
            "id": "programming",
            "type": "programming",
            "title": {"en": "Step 3 of 3: Updating device", "de": "Schritt 3 von 3: Gerät wird aktualisiert"}
        }
    ],
    /* The ways to look for a device, tried one after the other. */
    "autoconnect": [
        {
            "id": "uart-*",
            "description": "USB",
            "type": "ftdi",
            "params": {"vid": "0x0403", "pid": "0x6010", "interface": "*", "timeout": "1000"},
            "hint": {"en": "Looking for USB devices...", "de": "USB-Geräte werden gesucht..."}
        },
        {
            "id": "net-discovery",
            "description": {"en": "Network", "de": "Netzwerk"},
            "type": "mdns",
            "params": {
                "SRV": "_netaudio-cmc._udp.local",
                "TXT": {"mf": "Korvan"},
                "timeout": "2000",
                "max_timeout": "5000"
            },
            "hint": {"en": "Looking for network devices...", "de": "Netzwerkgeräte werden gesucht..."}
        }
    ],
    /* The maker's web catalog: device models, firmware packages, and any
       value above that the web version overrides. */
    "#include": [
        "https://updates.korvan.example/catalog/catalog.json"
    ]
}
)json";
