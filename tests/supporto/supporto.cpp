/*
 * Holds shared helpers for the tests. Temporary folders go under `ORMEGGIO_PROVE_TMP` or /tmp, and
 * `CasaTemporanea` swaps HOME for its lifetime. Facts about the SSH test server are read once from
 * the key=value file named by `ORMEGGIO_SSH_FATTI` and back the connection parameters and host-key
 * helpers. The remaining helpers read and write local files, run shell commands, pause or resume
 * processes by working directory, poll conditions and compute file identities.
 */
#include <thread>
#include "supporto/supporto.h"

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace prove {

namespace fs = std::filesystem;

std::string cartella_temporanea(const std::string& prefisso) {
    const char* base = std::getenv("ORMEGGIO_PROVE_TMP");
    // An unset or empty variable falls back to /tmp; `mkdtemp` replaces the six X's, e.g. "casa"
    // gives "/tmp/casa.XXXXXX" with a unique suffix.
    std::string modello = std::string(base && *base ? base : "/tmp") + "/" + prefisso + ".XXXXXX";
    std::string buf = modello;
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + modello);
    return buf;
}

CasaTemporanea::CasaTemporanea() : _percorso(cartella_temporanea("casa")) {
    // Whether HOME existed is recorded so the destructor can restore it, or unset it if it was
    // absent.
    if (const char* h = std::getenv("HOME")) {
        _vecchia = h;
        _aveva = true;
    }
    ::setenv("HOME", _percorso.c_str(), 1);
}

CasaTemporanea::~CasaTemporanea() {
    if (_aveva)
        ::setenv("HOME", _vecchia.c_str(), 1);
    else
        ::unsetenv("HOME");
    std::error_code ec;
    // Only the top folder gets owner permissions back, so removal can enter it even if a test
    // changed its mode; errors are ignored through `ec`.
    std::filesystem::permissions(_percorso, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(_percorso, ec);
}

const std::map<std::string, std::string>& fatti_ssh() {
    // The static is filled once on first use. Without the variable the map stays empty and every
    // `fatto_ssh` throws. Lines without '=' are skipped, the value is everything after the first
    // '=', and a repeated key keeps its last value.
    static const std::map<std::string, std::string> fatti = [] {
        std::map<std::string, std::string> m;
        const char* p = std::getenv("ORMEGGIO_SSH_FATTI");
        if (!p) return m;
        std::ifstream f(p);
        std::string riga;
        while (std::getline(f, riga)) {
            auto uguale = riga.find('=');
            if (uguale != std::string::npos) m[riga.substr(0, uguale)] = riga.substr(uguale + 1);
        }
        return m;
    }();
    return fatti;
}

std::string fatto_ssh(const std::string& chiave) {
    auto it = fatti_ssh().find(chiave);
    if (it == fatti_ssh().end())
        throw std::runtime_error("server SSH di prova: manca " + chiave + " (ORMEGGIO_SSH_FATTI)");
    return it->second;
}

ormeggio::ssh::ParametriConnessione parametri_server_prova(const std::string& utente,
                                                           const std::string& password) {
    ormeggio::ssh::ParametriConnessione p;
    p.host = fatto_ssh("HOST");
    p.porta = std::stoi(fatto_ssh("PORTA"));
    // An empty user or password means the server's own from the facts file.
    p.utente = utente.empty() ? fatto_ssh("UTENTE") : utente;
    p.password = password.empty() ? fatto_ssh("PASSWORD") : password;
    return p;
}

unsigned modo(const std::string& percorso) {
    struct stat st {};
    // On failure this returns a value that no real mode can equal, since real modes are masked to
    // 07777.
    if (::stat(percorso.c_str(), &st) != 0) return 07777777;
    return st.st_mode & 07777;
}

std::string leggi_file(const std::string& percorso) {
    std::ifstream f(percorso, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void scrivi_file(const std::string& percorso, const std::string& contenuto) {
    std::ofstream f(percorso, std::ios::binary | std::ios::trunc);
    f << contenuto;
}

std::vector<int> ferma_processi_in(const std::string& cartella) {
    std::vector<int> fermati;
    std::error_code ec;
    for (const auto& voce : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string nome = voce.path().filename().string();
        // Only numeric /proc entries are processes.
        if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
        auto cwd = std::filesystem::read_symlink(voce.path() / "cwd", ec);
        if (ec) continue;
        const std::string c = cwd.string();
        // The "/" suffix stops /tmp/a from matching a process working in /tmp/ab.
        if (c != cartella && c.rfind(cartella + "/", 0) != 0) continue;
        const int pid = std::stoi(nome);
        // The test's own process is never stopped, and only pids that really received SIGSTOP are
        // returned for `riprendi_processi`.
        if (pid != ::getpid() && ::kill(pid, SIGSTOP) == 0) fermati.push_back(pid);
    }
    return fermati;
}

void riprendi_processi(const std::vector<int>& pid) {
    for (int p : pid) ::kill(p, SIGCONT);
}

std::string esegui_locale(const std::string& comando, int* stato) {
    std::string out;
    FILE* p = ::popen(comando.c_str(), "r");
    if (!p) throw std::runtime_error("popen " + comando);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int s = ::pclose(p);
    // A command killed by a signal reports -1 instead of an exit code.
    if (stato) *stato = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

std::vector<std::string> righe_file(const std::string& percorso) {
    std::vector<std::string> righe;
    std::ifstream f(percorso);
    for (std::string riga; std::getline(f, riga);) righe.push_back(riga);
    return righe;
}

bool attendi(const std::function<bool()>& condizione, std::chrono::milliseconds limite) {
    const auto fine = std::chrono::steady_clock::now() + limite;
    while (!condizione()) {
        // After the deadline the condition is checked once more, so one that became true during
        // the last 5 ms sleep still succeeds.
        if (std::chrono::steady_clock::now() >= fine) return condizione();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string chiave_server() {
    const std::string pub =
        fs::path(fatto_ssh("SSHD_CONFIG")).parent_path().string() + "/host_ed25519.pub";
    const std::string riga = leggi_file(pub);
    // Keeps the first two space-separated fields, type and key, and drops the trailing comment.
    return riga.substr(0, riga.find(' ', riga.find(' ') + 1));
}

std::string chiave_finta() {
    const std::string cartella = cartella_temporanea("finta");
    // A fresh key with no passphrase, so it never matches the server's; its folder is deleted
    // right after reading.
    esegui_locale("ssh-keygen -q -t ed25519 -N '' -f " + cartella + "/k");
    const std::string riga = leggi_file(cartella + "/k.pub");
    fs::remove_all(cartella);
    return riga.substr(0, riga.find(' ', riga.find(' ') + 1));
}

std::string nome_server() {
    // The bracketed "[host]:port" form is how OpenSSH names a host on a non-standard port in
    // known_hosts.
    return "[127.0.0.1]:" + fatto_ssh("PORTA");
}

ormeggio::Identita identita_di(const std::string& percorso) {
    struct stat st {};
    // `lstat` describes a symlink itself rather than its target; a missing path gives a default
    // identity.
    if (::lstat(percorso.c_str(), &st) != 0) return {};
    using ormeggio::TipoVoce;
    const TipoVoce tipo = S_ISDIR(st.st_mode)   ? TipoVoce::cartella
                          : S_ISREG(st.st_mode) ? TipoVoce::file
                          : S_ISLNK(st.st_mode) ? TipoVoce::collegamento
                                                : TipoVoce::altro;
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), tipo};
}

std::vector<ormeggio::VoceScelta> scelte(const std::vector<std::string>& percorsi) {
    std::vector<ormeggio::VoceScelta> r;
    for (const auto& p : percorsi) r.push_back({p, identita_di(p)});
    return r;
}

}  // namespace prove
