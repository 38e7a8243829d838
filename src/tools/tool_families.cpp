/*
 * Connects twelve tool families to the tool catalog, passing for each a ToolFamily key and the
 * address of its list function. The function is passed and not its result, and the sticker and
 * text message functions, for example, build their lists only when first called.
 */
#include "tools/tool_families.h"

#include "tools/accessory_tools.h"
#include "tools/automation_tools.h"
#include "tools/browser_tools.h"
#include "tools/home_tools.h"
#include "tools/mail_tools.h"
#include "tools/memory_tools.h"
#include "tools/music_tools.h"
#include "tools/network_tools.h"
#include "tools/personal_search_tools.h"
#include "tools/phone_action_tools.h"
#include "tools/sticker_tools.h"
#include "tools/text_message_tools.h"

namespace moravel::tools {

void provideToolFamilies() {
    // The picture and video families are handed in apart, by provideImageToolFamily and
    // provideVideoToolFamily.
    using assistant::provideToolFamily;
    // To add a family, include its header above and add a line here. The list functions shown
    // share one signature, so the compiler would not notice if two of them were swapped between
    // keys.
    provideToolFamily(ToolFamily::phoneActions, &phoneActionToolDefinitions);
    provideToolFamily(ToolFamily::memory, &memoryToolDefinitions);
    provideToolFamily(ToolFamily::network, &networkToolDefinitions);
    provideToolFamily(ToolFamily::browser, &browserToolDefinitions);
    provideToolFamily(ToolFamily::home, &homeToolDefinitions);
    provideToolFamily(ToolFamily::music, &musicToolDefinitions);
    provideToolFamily(ToolFamily::accessory, &accessoryToolDefinitions);
    provideToolFamily(ToolFamily::automation, &automationToolDefinitions);
    provideToolFamily(ToolFamily::mail, &mailToolDefinitions);
    provideToolFamily(ToolFamily::textMessages, &textMessageToolDefinitions);
    provideToolFamily(ToolFamily::sticker, &stickerToolDefinitions);
    provideToolFamily(ToolFamily::personalSearch, &personalSearchToolDefinitions);
}

}  // namespace moravel::tools
