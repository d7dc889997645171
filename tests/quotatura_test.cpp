// etichetta: unit
#include "base/quotatura.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "supporto/supporto.h"

using ormeggio::in_shell;
using ormeggio::q;

// Words made only of letters, digits and _%+=:,./-@ come back bare. Anything else, the empty
// string included, is put in single quotes, and each apostrophe inside becomes '"'"'.
TEST(Quotatura, FormaEsatta) {
    struct Caso {
        std::string parola, atteso;
    } casi[] = {
        {"", "''"},
        {"/srv/sito/index.php", "/srv/sito/index.php"},
        {"a_%+=:,./-@Z9", "a_%+=:,./-@Z9"},
        {"con spazio", "'con spazio'"},
        {"l'apice", "'l'\"'\"'apice'"},
        {"'", "''\"'\"''"},
        {"$(touch x)", "'$(touch x)'"},
        {"*", "'*'"},
        {"~", "'~'"},
        {"caffè", "'caffè'"},
    };
    for (const auto& c : casi) EXPECT_EQ(q(c.parola), c.atteso) << c.parola;
}

// La shell vera deve restituire la parola byte per byte, senza eseguire nulla.
TEST(Quotatura, LaShellRestituisceLaParolaIntatta) {
    // Any command substitution that runs would create a file here; the final ls checks that the
    // folder stays empty.
    std::string cartella = prove::cartella_temporanea("quota");
    const std::string parole[] = {
        "spazi e\ttab",
        "a\nriga",
        "\"doppie\"",
        "'singole'",
        "-n",
        "$(touch " + cartella + "/x)",
        "`touch " + cartella + "/y`",
        "*",
        "\xff\xfe",
        "\\barra",
        "$HOME",
        "a;b|c&d>e<f",
        "!storia",
        "",
    };
    for (const auto& parola : parole) {
        // printf %s X stampa X; od rende visibili i byte per il confronto.
        std::string comando = "printf %s " + q(parola) + " | od -An -tx1";
        // In the reference command the word reaches the shell as $1 through "sh -c ... sh word",
        // so the shell never parses it. The two od dumps must match byte for byte.
        std::string atteso_comando = "printf %s \"$1\" | od -An -tx1";
        std::string ottenuto = prove::esegui_locale("sh -c " + q(comando));
        std::string atteso =
            prove::esegui_locale("sh -c " + q(atteso_comando) + " sh " + q(parola));
        EXPECT_EQ(ottenuto, atteso) << parola;
    }
    EXPECT_EQ(prove::esegui_locale("ls -A " + q(cartella)), "");
}

TEST(Quotatura, InShellRendeUnaSolaParola) {
    EXPECT_EQ(in_shell("cd /srv && md5sum -- a"), "sh -c 'cd /srv && md5sum -- a'");
    // The apostrophe and the space force two levels of quoting: q inside the text, then in_shell
    // around it. pwd must print the path exactly.
    std::string cartella = prove::cartella_temporanea("quota") + "/l'a b";
    std::filesystem::create_directory(cartella);
    std::string dentro = "cd " + q(cartella) + " && pwd";
    EXPECT_EQ(prove::esegui_locale(in_shell(dentro) + " 2>&1"), cartella + "\n");
}
