/*
 * Installs crash reporting for the whole process and keeps its arguments for later queries.
 * installa_gestore_eccezioni must run first. It copies argv, sets a terminate handler, and
 * precomputes the header and the candidate log paths, so the signal handler only has to write. On
 * a fatal signal or std::terminate, a report with the header and a backtrace goes to the first
 * usable trace file, and a short notice goes to stderr. The default action then ends the process.
 * _riferisci prints a result line to stdout and, when asked, to the file named by --esito=.
 */
#include "shell/avvio.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>

namespace ormeggio {

namespace {

// Filled by installa_gestore_eccezioni. Before that call it is empty, so the header and the
// executable-path fallback see no arguments.
std::vector<std::string> g_argomenti;

// I file della traccia da provare in ordine: uno per variabile non vuota, poi /tmp.
struct PercorsiTraccia {
    // Up to four candidates: three environment variables plus /tmp. Each is NUL-terminated and at
    // most 4095 characters, and n counts the filled slots.
    char percorso[4][4096];
    int n = 0;
};

// Preparati all'installazione: nel gestore dei segnali si scrive solo.
PercorsiTraccia g_percorsi_traccia;
// Built once at install time, because building it inside the signal handler would allocate.
std::string g_intestazione;

// Labels the five signals that installa_gestore_eccezioni hooks; any other number gets the generic
// word.
const char* nome_segnale(int s) {
    switch (s) {
        case SIGSEGV: return "SIGSEGV (accesso non valido alla memoria)";
        case SIGBUS: return "SIGBUS (errore di bus)";
        case SIGFPE: return "SIGFPE (errore aritmetico)";
        case SIGABRT: return "SIGABRT (terminazione anomala)";
        case SIGILL: return "SIGILL (istruzione non valida)";
    }
    return "segnale";
}

// Loops because write may accept fewer bytes than asked. It stops silently on an error or on zero
// progress, so a failing descriptor just gets truncated output.
void scrivi_tutto(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= size_t(w);
    }
}

void scrivi(int fd, const char* s) { scrivi_tutto(fd, s, std::strlen(s)); }

// Senza allocare: serve anche al gestore dei segnali.
void prepara_percorsi_traccia(PercorsiTraccia& p) {
    // Resetting n lets the same struct be filled again; slots at or past n are ignored.
    p.n = 0;
    auto aggiungi = [&p](const char* valore) {
        struct stat st;
        // A directory gets the fixed file name appended; any other value, whether or not it
        // exists, is used as the file path itself. For example, TMP=/var/tmp becomes
        // /var/tmp/Ormeggio-avvio.log.
        const bool cartella = ::stat(valore, &st) == 0 && S_ISDIR(st.st_mode);
        char* dest = p.percorso[p.n];
        int scritti = std::snprintf(dest, sizeof p.percorso[0],
                                    cartella ? "%s/Ormeggio-avvio.log" : "%s", valore);
        // A path that would be cut at 4096 bytes is dropped rather than used truncated. n is not
        // advanced, so the next candidate reuses the slot.
        if (scritti <= 0 || size_t(scritti) >= sizeof p.percorso[0]) return;
        // Duplicates are skipped so each file is tried once. This happens when TEMP and TMP both
        // name /tmp, or when TMP=/tmp meets the final /tmp entry.
        for (int i = 0; i < p.n; ++i)
            if (std::strcmp(p.percorso[i], dest) == 0) return;
        ++p.n;
    };
    // The order sets the priority: the explicit variable first, then TEMP, then TMP, with /tmp
    // last. Unset or empty variables add nothing.
    for (const char* var : {"ORMEGGIO_TRACCIA", "TEMP", "TMP"}) {
        const char* v = std::getenv(var);
        if (v && *v) aggiungi(v);
    }
    aggiungi("/tmp");
}

// Nelle cartelle temporanee scrive chiunque: al posto della traccia un altro utente
// può mettere un collegamento, un file suo o una FIFO. Si scrive solo in un file
// regolare nostro con un solo nome, altrimenti si prova il percorso seguente.
// Solo chiamate sicure nei gestori dei segnali (open, fstat, fcntl, ftruncate, close).
int apri_traccia(const PercorsiTraccia& p) {
    // O_NOFOLLOW refuses a symlink in the last component, O_NONBLOCK keeps a FIFO from stalling
    // the open, and mode 0600 applies only when the file is created here.
    for (int i = 0; i < p.n; ++i) {
        int fd =
            ::open(p.percorso[i], O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) continue;
        struct stat st;
        // Non-blocking mode is cleared only after the ownership and link checks pass. Truncation
        // runs last, so a rejected file is never emptied.
        int flag = ::fcntl(fd, F_GETFL);
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_nlink == 1 && flag >= 0 && ::fcntl(fd, F_SETFL, flag & ~O_NONBLOCK) == 0 &&
            ::ftruncate(fd, 0) == 0)
            return fd;
        ::close(fd);
    }
    // No candidate passed the checks. Callers then skip the file, and only stderr gets a notice.
    return -1;
}

// Runs for the five hooked signals. SA_RESETHAND has already restored the default disposition, so
// re-raising after the report ends the process with the original signal's default action.
void gestore_segnale(int s) {
    int fd = apri_traccia(g_percorsi_traccia);
    if (fd >= 0) {
        scrivi_tutto(fd, g_intestazione.data(), g_intestazione.size());
        scrivi(fd, "Segnale fatale: ");
        scrivi(fd, nome_segnale(s));
        scrivi(fd, "\nStack:\n");
        void* pile[64];
        // Captures at most 64 frames. backtrace_symbols_fd writes the symbols straight to the
        // descriptor instead of building an allocated array.
        int n = backtrace(pile, 64);
        backtrace_symbols_fd(pile, n, fd);
        ::close(fd);
    }
    // stderr gets the one-line notice even when no trace file could be opened.
    scrivi(2, "Ormeggio: errore non gestito: ");
    scrivi(2, nome_segnale(s));
    scrivi(2, "\n");
    ::signal(s, SIG_DFL);
    ::raise(s);
}

// Used only from the terminate handler, where allocation is allowed. If backtrace_symbols fails,
// each frame is printed as ?.
std::string pila_di_chiamate() {
    void* pile[64];
    int n = backtrace(pile, 64);
    std::string out;
    char** simboli = backtrace_symbols(pile, n);
    for (int i = 0; i < n; ++i) {
        out += "  ";
        out += simboli ? simboli[i] : "?";
        out += "\n";
    }
    std::free(simboli);
    return out;
}

// Turns a mangled type name into its C++ spelling. On a nonzero status the raw name is returned
// unchanged.
std::string demangle(const char* nome) {
    int stato = 0;
    char* d = abi::__cxa_demangle(nome, nullptr, nullptr, &stato);
    std::string r = (stato == 0 && d) ? d : nome;
    std::free(d);
    return r;
}

// Rethrows the current exception to read what() from std::exception types; other thrown types get
// a fixed text. The report follows the wording of the standard library's default terminate message
// and adds a stack. It goes to the trace file and to stderr. SIGABRT is reset to the default
// first, so abort does not run gestore_segnale and write a second report.
[[noreturn]] void gestore_terminate() {
    std::string rapporto;
    if (auto e = std::current_exception()) {
        std::type_info* tipo = abi::__cxa_current_exception_type();
        std::string nome = tipo ? demangle(tipo->name()) : "eccezione";
        std::string messaggio;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            messaggio = x.what();
        } catch (...) {
            messaggio = "(nessun messaggio)";
        }
        rapporto = "terminate called after throwing an instance of '" + nome + "'\n  what():  " +
                   messaggio + "\n";
    } else {
        rapporto = "terminate called without an active exception\n";
    }
    rapporto += "Stack:\n" + pila_di_chiamate();
    _scrivi_traccia_avvio(intestazione_traccia() + rapporto);
    std::cerr << "Ormeggio: errore non gestito.\n" << rapporto << std::flush;
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// Resolves the running binary through /proc. readlink does not NUL-terminate, so the returned
// length builds the string. When /proc cannot be read, it falls back to argv[0], or to empty
// before installation.
std::string percorso_eseguibile() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return g_argomenti.empty() ? "" : g_argomenti[0];
    return std::string(buf, size_t(n));
}

}  // namespace

// Returns a copy, so callers cannot alter the stored arguments.
std::vector<std::string> argomenti_processo() { return g_argomenti; }

// The first argument starting with --esito= wins, and the text after the 8-character prefix is the
// path. For example, --esito=/tmp/r.txt yields /tmp/r.txt, while a bare --esito= yields an empty
// string.
std::optional<std::string> _esito_richiesto(const std::vector<std::string>& argomenti) {
    for (const auto& a : argomenti)
        if (a.rfind("--esito=", 0) == 0) return a.substr(8);
    return std::nullopt;
}

std::optional<std::string> _esito_richiesto() { return _esito_richiesto(g_argomenti); }

// Reports success if either stdout or the --esito file received the whole line. An empty path
// skips the file, and the file is truncated on each call.
bool _riferisci(const std::string& testo, const std::vector<std::string>& argomenti) {
    bool riuscito = false;
    std::string riga = testo + "\n";
    if (std::fwrite(riga.data(), 1, riga.size(), stdout) == riga.size() && std::fflush(stdout) == 0)
        riuscito = true;
    auto percorso = _esito_richiesto(argomenti);
    if (percorso && !percorso->empty()) {
        std::ofstream f(*percorso, std::ios::binary | std::ios::trunc);
        if (f && (f << riga) && f.flush()) riuscito = true;
    }
    return riuscito;
}

bool _riferisci(const std::string& testo) { return _riferisci(testo, g_argomenti); }

// Returns the first candidate, the one tried first, without checking that it can be opened. /tmp
// is always appended, so slot 0 is never empty.
std::string percorso_traccia_avvio() {
    PercorsiTraccia p;
    prepara_percorsi_traccia(p);
    return p.percorso[0];
}

// Rebuilds the candidate list from the current environment on each call, unlike the signal
// handler, which uses the list prepared at install time. Open failures and write errors are
// ignored.
void _scrivi_traccia_avvio(const std::string& testo) {
    PercorsiTraccia percorsi;
    prepara_percorsi_traccia(percorsi);
    int fd = apri_traccia(percorsi);
    if (fd < 0) return;
    scrivi_tutto(fd, testo.data(), testo.size());
    ::close(fd);
}

// Describes the binary, the command line and the toolchain. Compile-time macros supply the g++ and
// libstdc++ values, while the glibc version comes from the library actually loaded.
std::string intestazione_traccia() {
    std::string argomenti;
    for (size_t i = 0; i < g_argomenti.size(); ++i) {
        if (i) argomenti += ' ';
        argomenti += g_argomenti[i];
    }
    return "Ormeggio: errore non gestito.\n"
           "eseguibile: " + percorso_eseguibile() + "\n"
           "argomenti:  " + argomenti + "\n"
           "runtime:    C++ (g++ " __VERSION__ ", libstdc++ " + std::to_string(__GLIBCXX__) +
           ", glibc " + gnu_get_libc_version() + ")\n\n";
}

// Order matters: the arguments are stored before the header that lists them, and the header and
// paths are ready before any handler is installed. The empty sa_mask means no other signal is
// blocked while the handler runs.
void installa_gestore_eccezioni(int argc, char** argv) {
    g_argomenti.assign(argv, argv + argc);
    std::set_terminate(gestore_terminate);
    g_intestazione = intestazione_traccia();
    prepara_percorsi_traccia(g_percorsi_traccia);
    // backtrace() carica libgcc alla prima chiamata: meglio ora che nel gestore.
    void* pila[2];
    backtrace(pila, 2);
    struct sigaction sa {};
    sa.sa_handler = gestore_segnale;
    sigemptyset(&sa.sa_mask);
    // The default disposition is restored as the handler starts, so a second fault inside it ends
    // the process instead of recursing.
    sa.sa_flags = SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL}) sigaction(s, &sa, nullptr);
}

}  // namespace ormeggio
