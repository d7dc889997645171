// Il programma lanciato come processo: modi a riga di comando e traccia di avvio.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "shell/avvio.h"
#include "supporto/supporto.h"

using namespace ormeggio;

namespace {

// Gives the path of the program under test: the ORMEGGIO_BUILD folder when that variable is set,
// otherwise the relative "build", so with it unset the tests run "build/ormeggio" from the current
// folder.
std::string programma() {
    const char* b = std::getenv("ORMEGGIO_BUILD");
    return std::string(b ? b : "build") + "/ormeggio";
}

// What one run of the program gives back: stato is the exit status as filled in by
// prove::esegui_locale, and uscita is only standard output, because lancia sends standard error to
// /dev/null.
struct Esito {
    int stato;
    std::string uscita;
};

// Lancia il programma con l'ambiente dato (env -i: niente DISPLAY né D-Bus se non richiesti).
// Un programma bloccato (su una FIFO, per esempio) fa fallire la prova, non la suite.
Esito lancia(const std::string& argomenti, const std::string& ambiente = "") {
    // ambiente is pasted into the command unquoted, so several VAR=value assignments can be passed
    // separated by spaces, as the planted-trace test does with ORMEGGIO_TRACCIA and TEMP. PATH and
    // HOME are the only other variables set.
    int stato = 0;
    std::string out =
        prove::esegui_locale("env -i PATH=/usr/bin:/bin HOME=/tmp " + ambiente + " timeout 60 " +
                                 programma() + " " + argomenti + " 2>/dev/null",
                             &stato);
    return {stato, out};
}

// --version must win wherever it appears: alone, between other words, or before or after
// --selftest-keyring. It must exit 0 with exactly one line on standard output, and env -i leaves
// no display to depend on.
TEST(Avvio, VersioneOvunqueSenzaDisplay) {
    for (const char* argomenti : {"--version", "x --version y", "--selftest-keyring --version",
                                  "--version --selftest-keyring"}) {
        auto e = lancia(argomenti);
        EXPECT_EQ(e.stato, 0) << argomenti;
        EXPECT_EQ(e.uscita, "Ormeggio 1.34.3\n") << argomenti;
    }
}

// The old content is longer than the version line on purpose, so the exact comparison only passes
// if the file is truncated and not just overwritten from the start.
TEST(Avvio, EsitoSuFile) {
    std::string dir = prove::cartella_temporanea("esito");
    std::string f = dir + "/esito.txt";
    prove::scrivi_file(f, "vecchio contenuto più lungo\n");
    auto e = lancia("--version --esito=" + f);
    EXPECT_EQ(e.stato, 0);
    EXPECT_EQ(prove::leggi_file(f), "Ormeggio 1.34.3\n");
    // "--esito=" vuoto non scrive niente (nemmeno nella cartella corrente).
    auto prima = std::distance(std::filesystem::directory_iterator(dir), {});
    e = lancia("--version --esito=", "");
    EXPECT_EQ(e.uscita, "Ormeggio 1.34.3\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), prima);
    std::filesystem::remove_all(dir);
}

// Only the first argument beginning with "--esito=" counts. An empty value gives an empty string,
// not nullopt. "--esito" without "=" and "x--esito=/c" (the prefix not at the start) both give
// nullopt.
TEST(Avvio, EsitoRichiesto) {
    using V = std::vector<std::string>;
    EXPECT_EQ(_esito_richiesto(V{"prog", "--esito=/a", "--esito=/b"}), "/a");
    EXPECT_EQ(_esito_richiesto(V{"prog", "--esito="}), "");
    EXPECT_EQ(_esito_richiesto(V{"prog", "--esito", "x--esito=/c"}), std::nullopt);
}

// An unknown option makes the program fail, and with ORMEGGIO_TRACCIA naming a folder the trace is
// written there as Ormeggio-avvio.log. It must start with the header, carry the full command line
// and a runtime line, contain a blank line, and say that there is no display.
TEST(Avvio, SenzaDisplayLaTracciaVaNellaCartellaONelFile) {
    std::string dir = prove::cartella_temporanea("traccia");
    auto e = lancia("--foo", "ORMEGGIO_TRACCIA=" + dir);
    EXPECT_NE(e.stato, 0);
    std::string traccia = prove::leggi_file(dir + "/Ormeggio-avvio.log");
    EXPECT_EQ(traccia.rfind("Ormeggio: errore non gestito.\neseguibile: ", 0), 0u) << traccia;
    EXPECT_NE(traccia.find("\nargomenti:  " + programma() + " --foo\n"), std::string::npos);
    EXPECT_NE(traccia.find("\nruntime:    "), std::string::npos);
    EXPECT_NE(traccia.find("\n\n"), std::string::npos);
    EXPECT_NE(traccia.find("no display"), std::string::npos) << traccia;

    // When ORMEGGIO_TRACCIA names a file, the trace goes into that file. The rfind at position 0
    // checks that the previous content is replaced, not kept in front.
    std::string file = dir + "/mia-traccia.txt";
    prove::scrivi_file(file, "contenuto precedente");
    e = lancia("", "ORMEGGIO_TRACCIA=" + file);
    EXPECT_NE(e.stato, 0);
    EXPECT_EQ(prove::leggi_file(file).rfind("Ormeggio: errore non gestito.\n", 0), 0u);
    std::filesystem::remove_all(dir);
}

// Order in which percorso_traccia_avvio picks its target: ORMEGGIO_TRACCIA, then TEMP, then TMP,
// then /tmp, with empty values treated like unset ones. In the fourth case the empty
// ORMEGGIO_TRACCIA is skipped and TEMP=dir wins over TMP=/x. A file path is returned as given even
// when its folder does not exist.
TEST(Avvio, PercorsoTraccia) {
    std::string dir = prove::cartella_temporanea("tr");
    struct Caso {
        const char* traccia;
        const char* temp;
        const char* tmp;
        std::string atteso;
    };
    const std::vector<Caso> casi = {
        {nullptr, nullptr, nullptr, "/tmp/Ormeggio-avvio.log"},
        {"", "", "", "/tmp/Ormeggio-avvio.log"},
        {dir.c_str(), "/altro", nullptr, dir + "/Ormeggio-avvio.log"},
        {"", dir.c_str(), "/x", dir + "/Ormeggio-avvio.log"},
        {nullptr, nullptr, dir.c_str(), dir + "/Ormeggio-avvio.log"},
        {"/non/esiste/file.log", nullptr, nullptr, "/non/esiste/file.log"},
    };
    for (const auto& c : casi) {
        // Each case sets or removes all three variables, so nothing is left over from the case
        // before; nullptr means unset, while "" means set but empty.
        for (auto [nome, valore] : {std::pair{"ORMEGGIO_TRACCIA", c.traccia},
                                    std::pair{"TEMP", c.temp}, std::pair{"TMP", c.tmp}}) {
            if (valore)
                setenv(nome, valore, 1);
            else
                unsetenv(nome);
        }
        EXPECT_EQ(percorso_traccia_avvio(), c.atteso);
    }
    // These run in the test process itself, so the variables are removed to keep them from
    // reaching later tests.
    unsetenv("ORMEGGIO_TRACCIA");
    unsetenv("TEMP");
    unsetenv("TMP");
    // Un file che non si può creare non ferma niente: si passa alla cartella seguente.
    setenv("ORMEGGIO_TRACCIA", "/non/esiste/file.log", 1);
    setenv("TEMP", dir.c_str(), 1);
    // The named file cannot be created, so the write must go on to the next candidate, the folder
    // in TEMP, and leave exactly the given text there.
    _scrivi_traccia_avvio("x");
    EXPECT_EQ(prove::leggi_file(dir + "/Ormeggio-avvio.log"), "x");
    unsetenv("ORMEGGIO_TRACCIA");
    unsetenv("TEMP");
    std::filesystem::remove_all(dir);
}

// Nella prima cartella c'è il nome della traccia piantato da un altro utente:
// quel che c'è dietro resta intatto e la traccia va nella cartella seguente.
TEST(Avvio, TracciaPiantataDaAltriNonSiToccaESiPassaAllaCartellaSeguente) {
    // The content that every planted file must still hold after the run.
    const std::string VITTIMA = "dati dell'utente\n";
    struct Caso {
        const char* descrizione;
        // Pianta al posto della traccia; restituisce il file che deve restare com'è
        // (con VITTIMA dentro, o assente).
        std::function<std::string(const std::string& traccia, const std::string& vittima)> pianta;
    };
    const Caso casi[] = {
        {"collegamento simbolico a un file dell'utente",
         [](const std::string& traccia, const std::string& vittima) {
             // A symbolic link from the trace name to the user's file; following it would
             // overwrite VITTIMA.
             EXPECT_EQ(::symlink(vittima.c_str(), traccia.c_str()), 0);
             return vittima;
         }},
        {"collegamento simbolico a un file che non c'è",
         [](const std::string& traccia, const std::string& vittima) {
             // The link points to a path that no longer exists; following it would create that
             // file. presente is false here, so the test then checks that the file is still
             // absent.
             std::filesystem::remove(vittima);
             EXPECT_EQ(::symlink(vittima.c_str(), traccia.c_str()), 0);
             return vittima;
         }},
        {"collegamento fisso a un file dell'utente",
         [](const std::string& traccia, const std::string& vittima) {
             // A hard link shares the inode with the user's file, so writing through the trace
             // name would change the user's data directly.
             EXPECT_EQ(::link(vittima.c_str(), traccia.c_str()), 0);
             return vittima;
         }},
        {"file di un altro utente",
         [&VITTIMA](const std::string& traccia, const std::string&) {
             prove::scrivi_file(traccia, VITTIMA);
             // Handing the file to another uid and gid needs the test to run as root; the returned
             // path is the trace file itself, which must stay unchanged.
             EXPECT_EQ(::chown(traccia.c_str(), 65534, 65534), 0);
             return traccia;
         }},
        {"FIFO senza lettori",
         [](const std::string& traccia, const std::string& vittima) {
             // Opening a FIFO with no reader for writing can block. The 60-second timeout in
             // lancia turns a hang into a failed case rather than a stuck suite.
             EXPECT_EQ(::mkfifo(traccia.c_str(), 0666), 0);
             return vittima;
         }},
    };
    for (const auto& c : casi) {
        const std::string prima = prove::cartella_temporanea("prima");
        const std::string seconda = prove::cartella_temporanea("seconda");
        const std::string altrove = prove::cartella_temporanea("utente");
        const std::string vittima = altrove + "/dati.txt";
        prove::scrivi_file(vittima, VITTIMA);
        const std::string intatto = c.pianta(prima + "/Ormeggio-avvio.log", vittima);
        // Read before the run, so each case knows whether the file to protect should still hold
        // VITTIMA or still be missing.
        const bool presente = std::filesystem::exists(intatto);

        // The planted name sits in the first folder, and the TEMP folder is the fallback where the
        // trace is expected to land.
        auto e = lancia("--foo", "ORMEGGIO_TRACCIA=" + prima + " TEMP=" + seconda);
        EXPECT_NE(e.stato, 0) << c.descrizione;
        if (presente)
            EXPECT_EQ(prove::leggi_file(intatto), VITTIMA) << c.descrizione;
        else
            EXPECT_FALSE(std::filesystem::exists(intatto)) << c.descrizione;
        std::string traccia = prove::leggi_file(seconda + "/Ormeggio-avvio.log");
        EXPECT_EQ(traccia.rfind("Ormeggio: errore non gestito.\neseguibile: ", 0), 0u)
            << c.descrizione << ": " << traccia;
        for (const auto& d : {prima, seconda, altrove}) std::filesystem::remove_all(d);
    }
}

// The handler runs in a forked child, which raises SIGSEGV. WIFSIGNALED requires the child to die
// from the signal; had the handler returned normally, the child would reach _exit(0) and exit with
// status 0.
TEST(Avvio, SegnaleFataleScriveLaTraccia) {
    std::string dir = prove::cartella_temporanea("segnale");
    // Anche dal gestore del segnale un collegamento piantato non si segue.
    std::string piantata = prove::cartella_temporanea("piantata");
    std::string vittima = dir + "/vittima.txt";
    prove::scrivi_file(vittima, "non toccare\n");
    // The symlink planted in the ORMEGGIO_TRACCIA folder must be skipped by the signal handler
    // too, sending the trace on to the TEMP folder.
    ASSERT_EQ(::symlink(vittima.c_str(), (piantata + "/Ormeggio-avvio.log").c_str()), 0);
    // Un processo figlio che installa il gestore e poi si rompe.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ORMEGGIO_TRACCIA", piantata.c_str(), 1);
        setenv("TEMP", dir.c_str(), 1);
        char a0[] = "prova", a1[] = "--rottura";
        char* argv[] = {a0, a1, nullptr};
        // The argument vector given here is what the trace must echo back as "argomenti:  prova
        // --rottura".
        installa_gestore_eccezioni(2, argv);
        // Standard error is silenced so that whatever the handler prints does not clutter the test
        // output.
        freopen("/dev/null", "w", stderr);
        raise(SIGSEGV);
        _exit(0);
    }
    int stato = 0;
    waitpid(pid, &stato, 0);
    EXPECT_TRUE(WIFSIGNALED(stato));
    std::string traccia = prove::leggi_file(dir + "/Ormeggio-avvio.log");
    EXPECT_NE(traccia.find("argomenti:  prova --rottura\n"), std::string::npos) << traccia;
    EXPECT_NE(traccia.find("SIGSEGV"), std::string::npos) << traccia;
    EXPECT_EQ(prove::leggi_file(vittima), "non toccare\n");
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(piantata);
}

}  // namespace
