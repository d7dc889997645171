// etichetta: unit
#include "remote/voce.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/percorsi.h"
#include "base/utf8.h"

using namespace ormeggio;

// Only the low twelve bits count, so file-type bits vanish: 040755 gives "755" and 042750 gives
// "2750". The result is padded to at least three digits, so 064 gives "064" and 0 gives "000", and
// it grows to four digits when setuid, setgid or sticky bits are set.
TEST(ModoOttale, Casi) {
    struct Caso {
        uint32_t modo;
        const char* atteso;
    } casi[] = {{0644, "644"},    {064, "064"},    {02750, "2750"}, {040755, "755"},
                {07777, "7777"},  {0777, "777"},   {01000, "1000"}, {0, "000"},
                {0100600, "600"}, {042750, "2750"}};
    for (const auto& c : casi) EXPECT_EQ(modo_ottale(c.modo), c.atteso) << std::oct << c.modo;
}

// Invalid bytes become U+FFFD (EF BF BD). A truncated but otherwise well-formed prefix such as E2
// 82 yields one replacement. An overlong form or an encoded surrogate yields one replacement per
// byte. An embedded NUL passes through unchanged.
TEST(Utf8, SostituzioneDeiByteNonValidi) {
    struct Caso {
        std::string byte, atteso;
    } casi[] = {
        {"caffè", "caffè"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},  // troncata alla fine
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},                                     // parte massimale: un solo U+FFFD
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // forma troppo lunga
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogato
        {"\xF0\x9F\x97\x91", "\xF0\x9F\x97\x91"},                  // 🗑
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : casi) EXPECT_EQ(utf8_valido(c.byte), c.atteso);
}

namespace {

// Builds one find record: nine tab-separated fields (name, type, mode, user, group, size 1234,
// time, device 2049, inode) ended by a NUL. The optional time and inode let tests break just those
// fields.
std::string record(std::string nome, std::string tipo, std::string modo, std::string t = "0",
                   std::string inode = "77") {
    return nome + "\t" + tipo + "\t" + modo + "\tutente\tgruppo\t1234\t" + t + "\t2049\t" + inode +
           std::string(1, '\0');
}

// Formats in local time, to the minute, so the expected string matches the parser on any machine's
// time zone.
std::string ora_attesa(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

}  // namespace

// The fractional time 1700000000.9999999990 must truncate to 1700000000, not round up a second.
// Mode "64" is padded to "064". A non-numeric time or one out of range like 1e300 leaves
// modificato empty and secondi 0 while keeping the entry. Type "l" maps to collegamento and is not
// a folder.
TEST(VociDaFind, CampiETipi) {
    std::string uscita = record("index.php", "f", "640", "1700000000.9999999990") +
                         record("privato", "d", "2750", "1700000000") +
                         record("vecchio", "f", "64", "non-numero") +
                         record("strano", "l", "rwx", "1e300");
    auto voci = voci_da_find(uscita);
    ASSERT_EQ(voci.size(), 4u);
    EXPECT_EQ(voci[0], (Voce{"index.php", false, "640", "utente:gruppo", "1234",
                             ora_attesa(1700000000), "index.php", false, 1700000000, 2049, 77,
                             TipoVoce::file}));
    // A directory shows an empty size even though the record carried 1234.
    EXPECT_EQ(voci[1], (Voce{"privato", true, "2750", "utente:gruppo", "", ora_attesa(1700000000),
                             "privato", false, 1700000000, 2049, 77, TipoVoce::cartella}));
    EXPECT_EQ(voci[3].identita(), (Identita{2049, 77, TipoVoce::collegamento}));
    EXPECT_EQ(voci[2].modo, "064");
    EXPECT_EQ(voci[2].modificato, "");
    EXPECT_EQ(voci[2].secondi, 0);
    EXPECT_EQ(voci[3].modo, "rwx");
    EXPECT_FALSE(voci[3].e_cartella);
    EXPECT_EQ(voci[3].modificato, "");
    EXPECT_EQ(voci[3].secondi, 0);
}

// Ogni record scartato si conta: chi mostra l'elenco lo dice, mai in silenzio.
TEST(VociDaFind, RecordMalformatiSaltatiEContati) {
    // Each record here must be dropped. Cases: a tab in the name shifts the fields; a newline in
    // the name; too few fields; a name that is empty, ".", ".." or contains a slash; an inode that
    // is missing, zero or not purely numeric.
    const std::string scartati[] = {
        record("con\ttab", "f", "644"),
        record("a\ncapo", "f", "644"),
        "solo\tdue" + std::string(1, '\0'),
        record("a/b", "f", "644"),
        record("..", "d", "755"),
        record(".", "d", "755"),
        record("", "f", "644"),
        record("senza-inode", "f", "644", "0", ""),
        record("inode-zero", "f", "644", "0", "0"),
        record("inode-strano", "f", "644", "0", "12x"),
    };
    std::string uscita = record("prima", "f", "644");
    for (const auto& r : scartati) uscita += r;
    // The trailing "\n" after the last NUL forms one more malformed record. That brings the
    // discard count to eleven.
    uscita += record("ultima", "f", "644") + "\n";
    auto voci = voci_da_find(uscita);
    ASSERT_EQ(voci.size(), 2u);
    EXPECT_EQ(voci[0].nome, "prima");
    EXPECT_EQ(voci[1].nome, "ultima");
    EXPECT_EQ(voci.scartate, std::size(scartati) + 1);  // e il "\n" in fondo
}

// Un nome con un a capo che imita un record intero non crea voci false.
TEST(VociDaFind, UnNomeNonPuoFingereUnAltraVoce) {
    // Records split only on NUL, so the newline never starts a new entry. The extra tabs in the
    // name break the field count, and the whole record is discarded.
    std::string falso = "finto\tf\t644\troot\troot\t1\t0\t2049\t5\nindex.php";
    auto voci = voci_da_find(record(falso, "f", "644"));
    EXPECT_TRUE(voci.empty());
}

TEST(VociDaFind, NomeNonUtf8TenutoGrezzo) {
    // The displayed name has the invalid byte E9 replaced. nome_grezzo keeps the original bytes.
    auto voci = voci_da_find(record("caf\xe9", "f", "644"));
    ASSERT_EQ(voci.size(), 1u);
    EXPECT_EQ(voci[0].nome, "caf\xEF\xBF\xBD");
    EXPECT_EQ(voci[0].nome_grezzo, "caf\xe9");
}

// Nomi e percorsi relativi che un server può dare: solo quelli che restano sotto
// la loro cartella.
TEST(Voce, NomiEPercorsiCheRestanoDentro) {
    // A name must be a single component. A relative path may have several components but no empty,
    // "." or ".." ones, and no leading or trailing slash or NUL. "..a" is accepted because it is
    // not exactly "..".
    struct Caso {
        std::string_view testo;
        bool nome, relativo;
    } casi[] = {
        {"a.txt", true, true},      {"..a", true, true},        {"a/b", false, true},
        {"", false, false},         {".", false, false},        {"..", false, false},
        {"../x", false, false},     {"a/../../x", false, false}, {"/etc/passwd", false, false},
        {"a//b", false, false},     {"a/", false, false},       {std::string_view("a\0b", 3), false, false},
    };
    for (const auto& c : casi) {
        EXPECT_EQ(ormeggio::nome_di_voce_valido(c.testo), c.nome) << c.testo;
        EXPECT_EQ(ormeggio::relativo_valido(c.testo), c.relativo) << c.testo;
    }
    // Un record di find con un nome così non diventa una voce, e si conta.
    const std::string uscita = record("../x", "f", "644") + record("ok", "f", "644");
    // The same name check applies while parsing. The "../x" record is skipped and counted in
    // scartate.
    const auto voci = ormeggio::voci_da_find(uscita);
    ASSERT_EQ(voci.size(), 1u);
    EXPECT_EQ(voci[0].nome_grezzo, "ok");
    EXPECT_EQ(voci.scartate, 1u);
}
