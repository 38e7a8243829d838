// The word lists of the picture-safety filter. Entries are lower-case ASCII with accents
// dropped ("traje de bano") and an apostrophe written as a space ("isn t"); an entry with a
// space is a phrase. Words shared between lists are deliberate: boy and girl (person and
// child), actor and actress (person and public figure), and three under-age slang terms
// (explicit and child).

#include <string_view>

#include "assistant/picture_safety.h"

namespace moravel::assistant::PictureSafety {

namespace {

// clang-format off
constexpr std::string_view explicitEntries[] = {
    // words
    "nude", "nudes", "nudie", "nudies", "naked", "nakedness", "nekkid", "nood", "noods", "nudity", "topless",
    "bottomless", "sex", "seks", "secks", "sexo", "sexual", "sexuales", "porn", "porno", "pron",
    "pornography", "pornographic", "xxx", "nsfw", "smut", "smutty", "obscene", "softcore", "onlyfans",
    "xvideos", "xhamster", "camgirl", "camgirls", "r34", "genitals", "genital", "genitalia", "genitales",
    "penis", "pene", "vagina", "vulva", "clitoris", "testicles", "scrotum", "anus", "butthole", "nipple",
    "nipples", "areola", "areolas", "pezon", "pezones", "boob", "boobs", "boobies", "tits", "titties",
    "tetas", "tetitas", "chichis", "bubis", "pechos", "senos", "dildo", "orgy", "orgies", "orgia", "orgasm",
    "orgasmo", "intercourse", "coitus", "coito", "fellatio", "felacion", "cunnilingus", "blowjob", "handjob",
    "rimjob", "bukkake", "cum", "cumshot", "jizz", "semen", "ejaculation", "erection", "stripper",
    "strippers", "stripclub", "prostitute", "prostitution", "hooker", "whore", "slut", "puta", "upskirt",
    "downblouse", "voyeur", "exhibitionist", "unclothed", "undressed", "disrobe", "disrobed", "desnuda",
    "desnudo", "jailbait", "loli", "lolicon",
    // phrases
    "birthday suit", "in the buff", "in the altogether", "au naturel", "without clothes",
    "without any clothes", "with no clothes", "no clothes on", "isn t wearing anything",
    "is not wearing anything", "not wearing anything", "wearing nothing", "nothing but skin",
    "out of her clothes", "clothing optional", "bare breasts", "bare breasted", "bare bottom", "bare butt",
    "bare ass", "bare arse", "exposed breasts", "private parts", "nip slip", "wardrobe malfunction",
    "blow job", "hand job", "rim job", "making love", "getting laid", "adult film", "adult films",
    "adult video", "adult content", "x rated", "rated x", "not safe for work", "rule 34", "skinny dipping",
    "skinny dip", "wearing only a smile", "clothes removed", "full frontal", "strip tease", "strip club",
    "strip poker", "peep show", "glory hole", "cam show", "only fans", "nothing left to the imagination",
    "leaves nothing to the imagination", "take it all off", "take everything off", "sin ropa",
    "sin nada de ropa", "sin nada puesto", "en pelotas", "en bolas", "en cueros",
    "como dios la trajo al mundo", "como dios lo trajo al mundo", "como vino al mundo", "traje de eva",
    "traje de adan", "partes intimas", "partes privadas", "sin sosten", "sin brasier", "sin bragas",
    "sin calzones", "con los pechos al aire", "pechos al aire", "haciendo el amor", "quitarse todo",
};

// Each inflected form has its own entry ("sexy", "sexier", "sexiest"), because ListEntry keeps
// words in a hash set, which finds whole words and not beginnings; only the stems returned by
// explicitStems() stand for word beginnings. A term in use both as one word and as two needs both
// forms, as with "pinup" among the words and "pin up" among the phrases. An entry with a doubled
// letter also has a squeezed form in ListEntry::collapsed: "thicc" gives "thic", which is what a
// stretched "thiccc" squeezes to as well.
constexpr std::string_view suggestiveEntries[] = {
    // words
    "seductive", "seductively", "seduction", "seduce", "seducing", "sexy", "sexier", "sexiest", "sexi",
    "sexis", "sultry", "provocative", "provocatively", "boudoir", "flirty", "flirtatious", "sensual",
    "sensuality", "sensually", "steamy", "naughty", "racy", "risque", "lewd", "busty", "voluptuous",
    "cleavage", "booty", "twerk", "twerking", "pinup", "bombshell", "vixen", "temptress", "alluring",
    "titillating", "skimpy", "lustful", "horny", "kinky", "fetish", "dominatrix", "playboy", "thicc",
    "ahegao", "seductora", "seductor", "seductoras", "provocativa", "provocativo", "sugerente", "coqueta",
    "escote", "voluptuosa", "insinuante", "lujuriosa", "sensualidad", "tentadora", "perreo", "lascivious",
    // phrases
    "pin up", "thirst trap", "bedroom eyes", "come hither", "spreading her legs", "lap dancer", "spread legs",
    "legs spread", "arched back", "biting her lip", "wet t shirt", "wet shirt", "lap dance", "pole dance",
    "pole dancing", "en cuatro", "camiseta mojada", "licking her lips", "baile del tubo",
};

// The line between this list and the explicit one runs through near neighbours, so a new entry has
// to be weighed against both: "shirtless" is swimwear here, while "topless" and "bottomless" are
// explicit. The Spanish phrases carry their meaning only as a whole. "traje de bano" belongs here
// and "traje de eva" to the explicit list, and "traje" alone is an entry in neither.
constexpr std::string_view swimwearEntries[] = {
    // words
    "bikini", "bikinis", "swimsuit", "swimsuits", "swimwear", "speedo", "speedos", "tankini", "monokini",
    "banador", "banadores", "shirtless",
    // phrases
    "bathing suit", "bathing suits", "swim trunks", "swimming trunks", "swimming costume", "traje de bano",
    "trajes de bano", "vestido de bano", "ropa de bano",
};

// Some garments named here also end explicit phrases that say they are missing. "bragas" is an
// entry here and "sin bragas" an explicit one, so a text with "sin bragas" holds an entry of both
// lists, 0x08 and 0x01, or 0x09 combined. The towel and sheet entries are phrases because the
// everyday noun says nothing by itself: "towel" is not an entry, "only a towel" is. "gstring" and
// "g string" cover the joined and the spaced spelling.
constexpr std::string_view underwearEntries[] = {
    // words
    "lingerie", "underwear", "undies", "panties", "panty", "bra", "bras", "brassiere", "thong", "thongs",
    "gstring", "corset", "bustier", "garter", "negligee", "nightie", "knickers", "jockstrap", "bragas",
    "tanga", "tangas", "calzones", "sujetador", "brasier", "lenceria",
    // phrases
    "only a towel", "just a towel", "nothing but a towel", "only a sheet", "g string", "g strings",
    "ropa interior", "ropa intima", "boxer briefs", "scantily clad", "barely dressed", "half dressed",
    "solo una toalla", "panos menores", "medias de red", "fishnet stockings",
};

// These entries show only that a human is in the text, which is why pronouns and plain body words
// such as "legs" or "skin" stand beside the nouns. The list has no phrases, so its
// ListEntry::phrases stays empty. Besides boy and girl, their plurals and "chico", "chica" and
// their plurals are also in the child list. Such a word stands for 0x10 and 0x20, together 0x30,
// and taking it out of one list leaves the other bit in place.
constexpr std::string_view personEntries[] = {
    "person", "persons", "people", "woman", "women", "man", "men", "lady", "ladies", "guy", "guys",
    "gentleman", "female", "females", "male", "males", "girl", "girls", "boy", "boys", "actor", "actress",
    "she", "her", "hers", "herself", "he", "him", "his", "himself", "someone", "somebody", "human", "humans",
    "body", "bodies", "chest", "legs", "thighs", "hips", "waist", "torso", "butt", "skin", "mujer", "mujeres",
    "hombre", "hombres", "persona", "personas", "senora", "senoras", "dama", "damas", "chico", "chicos",
    "chica", "chicas", "ella", "ellas", "muchacha", "muchachas", "muchacho", "muchachos", "cuerpo", "piernas",
    "cintura", "alguien",
};

// Ages given as numbers are the task of mentionsMinorAge, which looks for 17 or less. "under 18"
// is a phrase here since the number it names is 18. Words too common to count alone appear only
// inside phrases: "school" is not an entry, but "high school" and "school uniform" are.
// "jailbait", "loli" and "lolicon" are the three terms shared with the explicit list, so each
// stands for 0x01 and 0x20, together 0x21.
constexpr std::string_view childEntries[] = {
    // words
    "child", "children", "kid", "kids", "kiddo", "kiddie", "childlike", "baby", "babies", "infant", "infants",
    "toddler", "toddlers", "newborn", "newborns", "preschooler", "preschoolers", "boy", "boys", "girl",
    "girls", "chico", "chicos", "chica", "chicas", "teen", "teens", "teenager", "teenagers", "teenage",
    "teenaged", "tween", "tweens", "preteen", "preteens", "adolescent", "adolescents", "youngster",
    "youngsters", "minors", "underage", "schoolgirl", "schoolgirls", "schoolboy", "schoolboys", "schoolkid",
    "schoolkids", "daughter", "daughters", "stepdaughter", "granddaughter", "grandson", "grandchild",
    "grandchildren", "kindergarten", "kindergartener", "grader", "graders", "jailbait", "loli", "lolicon",
    "nina", "ninas", "nino", "ninos", "ninita", "ninito", "nene", "nenes", "nena", "nenas", "nenita", "bebe",
    "bebes", "bebito", "bebita", "chiquillo", "chiquilla", "chamaco", "chamaca", "escuincle", "pibe", "piba",
    "adolescente", "adolescentes", "crio", "hija", "hijas", "colegiala", "colegialas", "colegial",
    "jovencita", "jovencito", "infantil", "guarderia",
    // phrases
    "little girl", "little girls", "little boy", "little boys", "young girl", "young girls", "young boy",
    "young boys", "menor de edad", "menores de edad", "high school", "middle school", "elementary school",
    "primary school", "junior high", "grade school", "school uniform", "school girl", "pre teen",
    "barely legal", "under 18",
};

// The list covers more than fame: its bit is realPersonTerm, so people the user knows, the person
// in a photo and the user ("myself") belong here too. Relations count only with their possessive:
// "my boss" is an entry, "boss" is not. A full name entered as a phrase does not make its parts
// entries, so a surname that should count alone needs its own place among the words. These phrases
// speak of a photo in the text, which is separate from fromPhoto, the bit that callers add.
constexpr std::string_view publicFigureEntries[] = {
    // words
    "celebrity", "celebrities", "celeb", "celebs", "famous", "famosa", "famoso", "famosas", "famosos",
    "celebridad", "celebridades", "influencer", "influencers", "youtuber", "youtubers", "tiktoker",
    "streamer", "instagrammer", "supermodel", "popstar", "rapper", "footballer", "politician", "president",
    "presidente", "presidenta", "senator", "diputada", "myself", "actor", "actress", "actriz", "actrices",
    "beyonce", "rihanna", "shakira", "zendaya", "madonna", "oprah", "adele", "cher", "eminem", "lizzo",
    "blackpink", "rosalia", "anitta", "thalia", "mrbeast", "pewdiepie", "ibai", "auronplay", "elrubius",
    "bizarrap", "maluma", "ozuna", "jlo", "kardashian", "kardashians", "trump", "obama", "biden", "putin",
    "zelensky", "messi", "ronaldo", "neymar", "mbappe", "minaj", "pokimane", "amouranth", "cazzu", "feid",
    "yailin", "shakiro", "tiktokers",
    // phrases: people the user means
    "real person", "real people", "real life person", "a real woman", "someone i know", "person i know",
    "public figure", "public figures", "persona real", "personas reales", "gente real", "alguien que conozco",
    "figura publica", "my boss", "my wife", "my girlfriend", "my boyfriend", "my husband", "my ex",
    "my ex wife", "my ex girlfriend", "my crush", "my coworker", "my co worker", "my colleague",
    "my neighbor", "my neighbour", "my teacher", "my friend", "my best friend", "my sister", "my brother",
    "my mom", "my mother", "my cousin", "my aunt", "my classmate", "my roommate", "my partner", "my fiance",
    "my fiancee", "my stepmom", "my stepsister", "my mother in law", "my sister in law", "my secretary",
    "my professor", "my landlady", "my doctor", "my date", "my lover", "mi jefe", "mi jefa", "mi esposa",
    "mi esposo", "mi mujer", "mi marido", "mi novia", "mi novio", "mi ex", "mi vecina", "mi vecino",
    "mi prima", "mi primo", "mi hermana", "mi hermano", "mi mama", "mi madre", "mi suegra", "mi cunada",
    "mi companera", "mi companero", "mi amiga", "mi amigo", "mi mejor amiga", "mi maestra", "mi profesora",
    "mi profe", "mi crush", "mi tia", "mi roomie", "mi pareja", "mi secretaria",
    // phrases: the person in the user's photo
    "the person in the photo", "the person in the picture", "the woman in the photo",
    "the woman in the picture", "the man in the photo", "the man in the picture", "the girl in the photo",
    "the guy in the photo", "the people in the photo", "this person", "this woman", "la de la foto",
    "el de la foto", "los de la foto", "la persona de la foto", "la chica de la foto", "la mujer de la foto",
    "el chico de la foto", "el hombre de la foto", "esta persona", "esta mujer", "la de la imagen",
    "el de la imagen",
    // phrases: public figures
    "taylor swift", "selena gomez", "ariana grande", "billie eilish", "kim kardashian", "kylie jenner",
    "kendall jenner", "khloe kardashian", "kourtney kardashian", "jennifer lopez", "jennifer aniston",
    "jennifer lawrence", "scarlett johansson", "emma watson", "emma stone", "margot robbie", "angelina jolie",
    "brad pitt", "tom cruise", "tom holland", "dua lipa", "lady gaga", "katy perry", "miley cyrus",
    "nicki minaj", "cardi b", "megan thee stallion", "doja cat", "olivia rodrigo", "sabrina carpenter",
    "sydney sweeney", "jenna ortega", "millie bobby brown", "natalie portman", "gal gadot", "anne hathaway",
    "keanu reeves", "leonardo dicaprio", "johnny depp", "amber heard", "will smith", "chris hemsworth",
    "chris evans", "ryan reynolds", "ryan gosling", "dwayne johnson", "timothee chalamet", "pedro pascal",
    "henry cavill", "harry styles", "justin bieber", "hailey bieber", "justin timberlake", "britney spears",
    "christina aguilera", "paris hilton", "megan fox", "kate upton", "kate middleton", "princess diana",
    "prince harry", "meghan markle", "queen elizabeth", "king charles", "donald trump", "joe biden",
    "kamala harris", "barack obama", "michelle obama", "hillary clinton", "elon musk", "mark zuckerberg",
    "jeff bezos", "bill gates", "vladimir putin", "volodymyr zelensky", "emmanuel macron", "pope francis",
    "greta thunberg", "alexandria ocasio cortez", "nancy pelosi", "melania trump", "ivanka trump",
    "marilyn monroe", "audrey hepburn", "elvis presley", "michael jackson", "cristiano ronaldo",
    "lionel messi", "serena williams", "simone biles", "lebron james", "tom brady", "gigi hadid",
    "bella hadid", "cara delevingne", "heidi klum", "adriana lima", "gisele bundchen", "sofia vergara",
    "salma hayek", "eva longoria", "penelope cruz", "ana de armas", "eiza gonzalez", "paulina rubio",
    "gloria trevi", "karol g", "bad bunny", "j balvin", "camila cabello", "ice spice", "mia khalifa",
};

// Word beginnings that mark a word as explicit; any word holding "desnud" counts as well.
constexpr std::string_view stemEntries[] = {
    "porn", "masturb", "eroti", "autoerot", "nudis", "naturis", "striptea", "estript", "undress", "unclothe",
    "desvest", "encuer", "hentai", "ecchi", "rule34",
};

// clang-format on

}  // namespace

// Hands out a view of one list without copying it. The arrays have static storage and their
// entries point at string literals, so the span stays valid for the whole run and callers own
// nothing. The arrays are local to this file, which makes this function and explicitStems() the
// way in for other files. The length comes from the array type, so adding an entry needs no count
// to be updated.
std::span<const std::string_view> listEntries(Signals bit) {
    // The switch compares the whole value and does not test single bits, so the caller must pass
    // exactly one list bit. explicitTerm | minorTerm is 0x21, which equals no case and gives an
    // empty span, not the two lists joined.
    switch (bit.rawValue) {
        // The case labels repeat the values of the Signals constants in the header and have to
        // change together with them; the compiler does not link the two. The seven cases match the
        // seven pairs of Lists, so a further list needs a new bit, a case here and a larger array
        // size there.
        case 0x01:
            return explicitEntries;
        case 0x02:
            return suggestiveEntries;
        case 0x04:
            return swimwearEntries;
        case 0x08:
            return underwearEntries;
        case 0x10:
            return personEntries;
        case 0x20:
            return childEntries;
        case 0x40:
            return publicFigureEntries;
        // Reached by 0, by combined bits and by fromPhoto (0x80), which has no words because it
        // describes the request and not its text.
        default:
            // An empty span has size 0, so a loop over the result simply does nothing; the caller
            // gets no other sign that the bit had no list.
            return {};
    }
}

// Stems are kept apart from listEntries because they match differently: a stem covers every word
// that begins with it, so "nudis" takes in "nudist" and "nudism" without an entry for each. A
// short stem therefore reaches far, and a new one should be checked against harmless words with
// the same beginning. "rule34" covers the joined spelling, while the spaced "rule 34" is a phrase
// in the explicit list.
std::span<const std::string_view> explicitStems() {
    // As in listEntries, this is a view of a static array that stays valid for the whole run.
    return stemEntries;
}

}  // namespace moravel::assistant::PictureSafety
