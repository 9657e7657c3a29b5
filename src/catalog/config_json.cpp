/*
 * Holds the default catalog as one JSON text: three wizard pages, two ways of finding a device and
 * the address of the web catalog. It is plain data that does nothing until a caller parses it.
 * with_catalog_include can swap the "#include" list for another address and leaves the other
 * values alone. Including the header matters, because a const at namespace scope is local to its
 * source file unless an extern declaration comes first.
 */
#include "catalog/config_json.h"

// The raw literal ends only at a closing parenthesis followed by json and a quote, so quotes and
// parentheses inside need no escaping. The comments within are part of the string, and a strict
// JSON parser would reject them. Numbers such as the timeouts are written as strings; keep that
// form when adding entries. The page titles carry their own "Step 1 of 3" count, so adding or
// removing a page means editing each title.
const char* const CONFIG_JSON = R"json(/*
 * Built-in catalog. It keeps only what the program needs to run offline: the
 * tool name, the wizard pages and the default ways of finding a device.
 * Everything else comes from the web catalog included below, and values
 * loaded from the web may override the ones given here.
 */
{
    "toolname": "Korvan Updater",
    /* The wizard pages, in order. */
    "pages": [
        {
            "id": "greeting",
            "type": "html",
            "title": "Step 1 of 3: Connect device",
            "text": [
                "<p><br/>This wizard helps you to update your device to the latest firmware. Before continuing, please make sure that:</p><p/>",
                "<ul><li><b>USB</b> is connected</li><li><b>Network</b> (e.g. DANTE Primary - if any) is connected</li><li><b>Power</b> is switched on</li></ul></b>"
            ]
        },
        {
            "id": "versions",
            "type": "versions",
            "title": "Step 2 of 3: Select firmware package"
        },
        {
            "id": "programming",
            "type": "programming",
            "title": "Step 3 of 3: Updating device"
        }
    ],
    /* The ways to look for a device, tried one after the other. */
    "autoconnect": [
        {
            "id": "uart-*",
            "description": "USB",
            "type": "ftdi",
            "params": {"vid": "0x0403", "pid": "0x6010", "interface": "*", "timeout": "1000"},
            "hint": "Looking for USB devices..."
        },
        {
            "id": "net-discovery",
            "description": "Network",
            "type": "mdns",
            "params": {
                "SRV": "_netaudio-cmc._udp.local",
                "TXT": {"mf": "Korvan"},
                "timeout": "2000",
                "max_timeout": "5000"
            },
            "hint": "Looking for network devices..."
        }
    ],
    /* The maker's web catalog: device models, firmware packages, and any
       value above that the web version overrides. */
    "#include": [
        "https://updates.korvan.example/catalog/catalog.json"
    ]
}
)json";
