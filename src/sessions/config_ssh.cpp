/*
 * Reads an OpenSSH-style client configuration into a flat list of Riga entries and answers lookups
 * on it. ConfigSsh::leggi walks the file through leggi_file and leggi_righe, which expand each
 * Include in place with glob. Every kept line carries the Host conditions above it and a mai flag
 * for lines after Match. Hitting a limit anywhere fills one shared error string, and the whole
 * result is then emptied. cerca takes the first value of each keyword among the lines whose
 * conditions all match, risolvi builds the destination plus the ProxyJump hops, and applica_config
 * copies them into ssh::ParametriConnessione.
 */
#include "sessions/config_ssh.h"

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>

namespace ormeggio {

namespace {

// The top file is read at depth 0 and each included file one level deeper. Depth 16 is still read;
// a file at depth 17 sets the error.
constexpr int PROFONDITA_INCLUDE = 16;
// Anche senza giri, pochi file che si includono a vicenda con un modello
// moltiplicano le letture: oltre tante la configurazione non si usa.
constexpr int LETTURE_MASSIME = 256;
// Oltre tanti salti la catena è quasi certamente un giro in tondo.
constexpr int SALTI_MASSIMI = 10;
// Upper bound in seconds for any ConnectTimeout taken from the configuration. It is also the
// fallback when the parameters have no positive timeout.
constexpr int LIMITE_CONNESSIONE = 15;

std::string minuscolo(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// * e ? come OpenSSH: nessuna classe di caratteri, senza distinguere maiuscole.
bool modello(const char* m, const char* s) {
    // A run of '*' is collapsed, then every remaining suffix of s is tried. Because '*' is handled
    // before the end-of-s test, a trailing star also matches nothing. For example, "web*" matches
    // "WEB01" and "a*" matches "a".
    for (;; ++m, ++s) {
        if (*m == '*') {
            while (*m == '*') ++m;
            if (!*m) return true;
            for (; *s; ++s)
                if (modello(m, s)) return true;
            return false;
        }
        if (!*s) return !*m;
        if (*m != '?' && std::tolower(static_cast<unsigned char>(*m)) !=
                             std::tolower(static_cast<unsigned char>(*s)))
            return false;
    }
}

// Divide una riga come ssh: spazi, virgolette doppie o semplici, '#' che apre un
// commento all'inizio di una parola. Falso se una virgoletta resta aperta.
bool dividi(const std::string& riga, std::vector<std::string>& parole) {
    // Quotes may open inside a word and join with the text around them, so key"my file" becomes
    // the single word keymy file. A backslash escapes only a quote; any other backslash is kept as
    // written.
    size_t i = 0;
    const size_t n = riga.size();
    for (;;) {
        while (i < n && std::isspace(static_cast<unsigned char>(riga[i]))) ++i;
        // '#' starts a comment only at the start of a word, so a#b stays one word.
        if (i >= n || riga[i] == '#') return true;
        std::string parola;
        while (i < n && !std::isspace(static_cast<unsigned char>(riga[i]))) {
            const char c = riga[i];
            if (c == '"' || c == '\'') {
                const size_t fine = riga.find(c, i + 1);
                if (fine == std::string::npos) return false;
                parola.append(riga, i + 1, fine - i - 1);
                i = fine + 1;
            } else if (c == '\\' && i + 1 < n && (riga[i + 1] == '"' || riga[i + 1] == '\'')) {
                parola += riga[i + 1];
                i += 2;
            } else {
                parola += c;
                ++i;
            }
        }
        parole.push_back(std::move(parola));
    }
}

std::string utente_locale() {
    // Tries the password database first, then USER, and finally gives an empty string.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    if (const char* u = std::getenv("USER")) return u;
    return "";
}

std::optional<int> numero(const std::string& s, int minimo, int massimo) {
    // At most nine digits keeps stoi below INT_MAX. A sign or any other character makes the value
    // invalid.
    if (s.empty() || s.size() > 9 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int v = std::stoi(s);
    if (v < minimo || v > massimo) return std::nullopt;
    return v;
}

// State shared by one whole read. righe points into the ConfigSsh being built. letture counts
// every file opened across the whole Include tree and is never decreased. errore points at the
// ConfigSsh error string.
struct Lettura {
    std::string casa;
    std::vector<ConfigSsh::Riga>* righe;
    // I file aperti lungo la catena di Include di ora (dispositivo, inode): uno già
    // aperto non si rilegge, o config.* accanto a config.bak gira senza fine.
    std::set<std::pair<dev_t, ino_t>> aperti;
    int letture = 0;
    std::string* errore;  // il primo limite superato: la lettura si ferma lì
};

// Legge un file nelle righe; un errore lo salta per intero (nessuna riga aggiunta).
void leggi_file(Lettura& l, const std::string& file,
                const std::vector<std::vector<std::string>>& condizioni, bool mai, int profondita);

void includi(Lettura& l, const std::string& modello_file,
             const std::vector<std::vector<std::string>>& condizioni, bool mai, int profondita) {
    std::string p = modello_file;
    if (p.rfind("~/", 0) == 0)
        p = l.casa + p.substr(1);
    else if (p.empty() || p[0] != '/')
        p = l.casa + "/.ssh/" + p;
    glob_t g{};
    if (::glob(p.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i)
            leggi_file(l, g.gl_pathv[i], condizioni, mai, profondita + 1);
    ::globfree(&g);
}

enum class FormaRiga { vuota, parole, virgolette_aperte };

// "Parola=valore" e "Parola = valore" valgono come "Parola valore"; la parola in
// minuscolo. Vuota: una riga bianca o di commento.
FormaRiga dividi_riga(const std::string& riga, std::string& parola,
                      std::vector<std::string>& argomenti) {
    // For example, "Port=2222" gives parola "port" and resto "=2222". " Port = 2222" cuts at the
    // space, and the first '=' after blanks is then dropped. Only one '=' is removed.
    size_t inizio = riga.find_first_not_of(" \t");
    if (inizio == std::string::npos || riga[inizio] == '#') return FormaRiga::vuota;
    const size_t fine_parola = riga.find_first_of(" \t=", inizio);
    parola = minuscolo(riga.substr(inizio, fine_parola - inizio));
    std::string resto = fine_parola == std::string::npos ? std::string() : riga.substr(fine_parola);
    if (const size_t u = resto.find_first_not_of(" \t"); u != std::string::npos && resto[u] == '=')
        resto = resto.substr(u + 1);
    return dividi(resto, argomenti) ? FormaRiga::parole : FormaRiga::virgolette_aperte;
}

// Perché il valore di una parola che si controlla non va, o niente.
std::optional<std::string> valore_non_valido(const std::string& parola,
                                             const std::vector<std::string>& argomenti) {
    // Called only after the line is known to have an argument, so argomenti[0] exists. Because
    // these checks run when the file is read, cerca can later use stoi on port and ConnectTimeout
    // without failing.
    if (parola == "port" && !numero(argomenti[0], 1, 65535))
        return "porta non valida: " + argomenti[0];
    if (parola == "connecttimeout" && !numero(argomenti[0], 0, 1 << 30))
        return "ConnectTimeout non valido: " + argomenti[0];
    if (parola == "identitiesonly") {
        const std::string v = minuscolo(argomenti[0]);
        if (v != "yes" && v != "no") return "IdentitiesOnly non valido: " + argomenti[0];
    }
    return std::nullopt;
}

// Le righe che usiamo di un file aperto, ciascuna con le condizioni Host che la
// precedono, e al posto di ogni Include un segnaposto (inclusioni: la posizione in
// nuove e il modello). Falso, detto il motivo, se il file va saltato per intero.
bool leggi_righe(std::istream& in, const std::string& file,
                 const std::vector<std::vector<std::string>>& esterne, bool mai_esterno,
                 std::vector<ConfigSsh::Riga>& nuove,
                 std::vector<std::pair<size_t, std::string>>& inclusioni) {
    // A Host line replaces the previous Host of the same file rather than stacking on it. The
    // conditions inherited from the including file always stay in front.
    auto condizioni = esterne;
    bool mai = mai_esterno;
    std::string riga;
    int numero_riga = 0;
    auto scarta = [&](const std::string& motivo) {
        std::cerr << "Configurazione SSH " << file << " saltata: riga " << numero_riga << ": "
                  << motivo << "\n";
        return false;
    };
    while (std::getline(in, riga)) {
        ++numero_riga;
        if (!riga.empty() && riga.back() == '\r') riga.pop_back();
        std::string parola;
        std::vector<std::string> argomenti;
        const FormaRiga forma = dividi_riga(riga, parola, argomenti);
        if (forma == FormaRiga::vuota) continue;
        if (forma == FormaRiga::virgolette_aperte) return scarta("virgolette non chiuse");
        if (parola == "host") {
            if (argomenti.empty()) return scarta("Host senza nomi");
            condizioni = esterne;
            condizioni.push_back(argomenti);
            mai = mai_esterno;
            continue;
        }
        if (parola == "match") {
            // Match is not evaluated. Every line from here to the next Host is marked mai, which
            // cerca skips, and the mark also passes to files included from that section.
            mai = true;
            continue;
        }
        if (argomenti.empty()) return scarta(parola + " senza valore");
        if (parola == "include") {
            // Each pattern of a multi-pattern Include records the same placeholder position, so
            // the patterns are expanded there in the order written.
            for (auto& a : argomenti) inclusioni.emplace_back(nuove.size(), a);
            // Segnaposto: le righe incluse vanno proprio qui, con le condizioni di ora.
            nuove.push_back({"include", {}, condizioni, mai});
            continue;
        }
        if (auto motivo = valore_non_valido(parola, argomenti)) return scarta(*motivo);
        static const std::set<std::string> usate{
            "hostname",  "port",           "user",         "identityfile",      "identitiesonly",
            "proxyjump", "connecttimeout", "hostkeyalias", "userknownhostsfile"};
        // Keywords outside this set are dropped silently. The three checked above are validated
        // before this filter.
        if (!usate.count(parola)) continue;
        nuove.push_back({std::move(parola), std::move(argomenti), condizioni, mai});
    }
    return true;
}

void leggi_file(Lettura& l, const std::string& file,
                const std::vector<std::vector<std::string>>& esterne, bool mai_esterno,
                int profondita) {
    // Once any limit has set the error, every further call returns at once and the read unwinds.
    if (!l.errore->empty()) return;
    if (profondita > PROFONDITA_INCLUDE) {
        *l.errore = file + ": Include nested more than " + std::to_string(PROFONDITA_INCLUDE) +
                    " levels deep";
        return;
    }
    std::ifstream in(file);
    // A file that fails to open for a reason other than not existing is reported. In either case
    // nothing from it is added.
    if (!in) {
        // Un file che manca non è un errore: è l'utente che non ne ha uno.
        if (errno != ENOENT)
            std::cerr << "Configurazione SSH " << file << " saltata: non si legge\n";
        return;
    }
    struct stat st{};
    // Only regular files are tracked by device and inode, so something like /dev/null never enters
    // the set.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (!l.aperti.insert({st.st_dev, st.st_ino}).second) {
            std::cerr << "Configurazione SSH " << file
                      << " saltata: già aperta più su nella catena di Include\n";
            return;
        }
    }
    // Tolto dalla catena all'uscita: un file incluso due volte in fila vale due volte.
    struct Uscita {
        Lettura& l;
        std::pair<dev_t, ino_t> chiave;
        bool c;
        ~Uscita() {
            if (c) l.aperti.erase(chiave);
        }
    } uscita{l, {st.st_dev, st.st_ino}, S_ISREG(st.st_mode) != 0};
    // Counted before parsing, so the 257th file opened sets the error.
    if (++l.letture > LETTURE_MASSIME) {
        *l.errore = file + ": more than " + std::to_string(LETTURE_MASSIME) +
                    " files read through Include";
        return;
    }
    std::vector<ConfigSsh::Riga> nuove;
    std::vector<std::pair<size_t, std::string>> inclusioni;  // posizione in nuove, modello
    // nuove is merged only after the whole file parses. A rejected file therefore adds none of its
    // lines and none of its Includes.
    if (!leggi_righe(in, file, esterne, mai_esterno, nuove, inclusioni)) return;
    if (in.bad()) {
        std::cerr << "Configurazione SSH " << file << " saltata: errore di lettura\n";
        return;
    }
    // Il file è buono: le sue righe entrano, con gli Include al loro posto.
    size_t k = 0;
    for (size_t i = 0; i < nuove.size(); ++i) {
        if (nuove[i].parola != "include") {
            l.righe->push_back(std::move(nuove[i]));
            continue;
        }
        for (; k < inclusioni.size() && inclusioni[k].first == i; ++k)
            includi(l, inclusioni[k].second, nuove[i].condizioni, nuove[i].mai, profondita);
    }
}

// One ProxyJump entry. An empty utente and an empty porta mean the entry did not give one.
struct Voce {
    std::string utente, host;
    std::optional<int> porta;
};

// "[utente@]host[:porta]", "ssh://[utente@]host[:porta]", "[::1]:porta".
Voce leggi_voce(std::string s) {
    if (s.rfind("ssh://", 0) == 0) s = s.substr(6);
    Voce v;
    if (const size_t a = s.rfind('@'); a != std::string::npos) {
        v.utente = s.substr(0, a);
        s = s.substr(a + 1);
    }
    std::string porta;
    if (!s.empty() && s[0] == '[') {
        const size_t c = s.find(']');
        if (c == std::string::npos) throw std::runtime_error("ProxyJump: bad host " + s);
        if (c + 1 < s.size()) {
            if (s[c + 1] != ':') throw std::runtime_error("ProxyJump: bad host " + s);
            porta = s.substr(c + 2);
        }
        s = s.substr(1, c - 1);
    } else if (const size_t c = s.find(':'); c != std::string::npos) {
        porta = s.substr(c + 1);
        s = s.substr(0, c);
    }
    if (s.empty()) throw std::runtime_error("ProxyJump: empty host name");
    if (!porta.empty()) {
        v.porta = numero(porta, 1, 65535);
        if (!v.porta) throw std::runtime_error("ProxyJump: bad port " + porta);
    }
    v.host = std::move(s);
    return v;
}

// Splits at every comma. An empty piece, as in "a,,b", reaches leggi_voce and throws for an empty
// host name.
std::vector<Voce> leggi_salti(const std::string& testo) {
    std::vector<Voce> voci;
    size_t i = 0;
    for (;;) {
        const size_t c = testo.find(',', i);
        voci.push_back(leggi_voce(testo.substr(i, c == std::string::npos ? c : c - i)));
        if (c == std::string::npos) break;
        i = c + 1;
    }
    return voci;
}

}  // namespace

// A matching negated pattern wins whatever its position, and a list made only of negations never
// matches. For example, {"*", "!bastion"} rejects "bastion" and accepts "web".
bool corrisponde_host(const std::vector<std::string>& modelli, const std::string& nome) {
    bool si = false;
    for (const auto& m : modelli) {
        if (!m.empty() && m[0] == '!') {
            if (modello(m.c_str() + 1, nome.c_str())) return false;
        } else if (modello(m.c_str(), nome.c_str())) {
            si = true;
        }
    }
    return si;
}

// For example, "%d/.ssh/id_%r" with casa /home/u and remote user deploy gives
// "/home/u/.ssh/id_deploy". An unknown "%x" and a final lone '%' are kept as written, and a result
// that is still relative is put under casa.
std::string espandi_percorso(const std::string& p, const std::string& casa, const std::string& host,
                             const std::string& utente_remoto) {
    std::string s = p;
    if (s == "~")
        s = casa;
    else if (s.rfind("~/", 0) == 0)
        s = casa + s.substr(1);
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%' || i + 1 == s.size()) {
            r += s[i];
            continue;
        }
        switch (s[++i]) {
            case 'd':
                r += casa;
                break;
            case 'h':
                r += host;
                break;
            case 'r':
                r += utente_remoto;
                break;
            case 'u':
                r += utente_locale();
                break;
            case '%':
                r += '%';
                break;
            default:
                r += '%';
                r += s[i];
        }
    }
    if (!r.empty() && r[0] != '/') r = casa + "/" + r;
    return r;
}

// A limit error empties the lines but keeps _errore, so risolvi later throws instead of connecting
// with a partly read configuration.
ConfigSsh ConfigSsh::leggi(const std::string& file, const std::string& casa) {
    ConfigSsh c;
    c._casa = casa;
    Lettura l{casa, &c._righe, {}, 0, &c._errore};
    leggi_file(l, file, {}, false, 0);
    if (!c._errore.empty()) {
        std::cerr << "Configurazione SSH non usata: " << c._errore << "\n";
        c._righe.clear();
    }
    return c;
}

ConfigSsh ConfigSsh::dell_utente() {
    std::string casa;
    // A non-empty HOME comes first, then the passwd entry. If neither is available, casa is empty
    // and the file read is "/.ssh/config".
    if (const char* h = std::getenv("HOME"); h && *h)
        casa = h;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        casa = pw->pw_dir;
    return leggi(casa + "/.ssh/config", casa);
}

// The name is lowercased, and matching is case-insensitive as well. Each keyword keeps the first
// value seen in file order, except IdentityFile, which collects every argument of every matching
// line. Only lines with at least one argument are stored, so argomenti[0] is always present.
HostConfigurato ConfigSsh::cerca(const std::string& nome) const {
    HostConfigurato h;
    h.nome = nome;
    std::optional<std::string> host, solo, tempo, porta;
    const std::string chiave = minuscolo(nome);
    for (const auto& r : _righe) {
        if (r.mai) continue;
        if (!std::all_of(r.condizioni.begin(), r.condizioni.end(),
                         [&](const auto& c) { return corrisponde_host(c, chiave); }))
            continue;
        const std::string& v = r.argomenti[0];
        auto primo = [&](std::optional<std::string>& campo) {
            if (!campo) campo = v;
        };
        if (r.parola == "hostname")
            primo(host);
        else if (r.parola == "port")
            primo(porta);
        else if (r.parola == "user") {
            if (!h.utente) h.utente = v;
        } else if (r.parola == "identityfile") {
            for (const auto& a : r.argomenti) h.chiavi.push_back(a);
        } else if (r.parola == "identitiesonly")
            primo(solo);
        else if (r.parola == "proxyjump") {
            if (!h.salti) h.salti = v;
        } else if (r.parola == "connecttimeout")
            primo(tempo);
        else if (r.parola == "hostkeyalias") {
            if (h.alias_chiave.empty()) h.alias_chiave = v;
        } else if (r.parola == "userknownhostsfile") {
            // The first matching UserKnownHostsFile keeps all of its arguments.
            if (h.file_host_noti.empty()) h.file_host_noti = r.argomenti;
        }
    }
    h.host = nome;
    if (host) {
        // %h nel nome è il nome scritto dall'utente.
        std::string r;
        for (size_t i = 0; i < host->size(); ++i) {
            if ((*host)[i] == '%' && i + 1 < host->size()) {
                const char c = (*host)[++i];
                if (c == 'h')
                    r += nome;
                else if (c == '%')
                    r += '%';
                else
                    r += std::string("%") + c;
            } else {
                r += (*host)[i];
            }
        }
        h.host = r;
    }
    if (porta) h.porta = std::stoi(*porta);
    if (solo) h.solo_identita = minuscolo(*solo) == "yes";
    if (tempo) h.timeout_secondi = std::stoi(*tempo);
    return h;
}

Catena ConfigSsh::risolvi(const std::string& nome, std::optional<int> porta,
                          const std::optional<std::string>& utente) const {
    if (!_errore.empty()) throw std::runtime_error(_errore);
    auto tappa = [&](const HostConfigurato& h, std::optional<int> p,
                     const std::optional<std::string>& u) {
        Tappa t;
        t.nome = h.nome;
        t.host = h.host;
        // The explicit port wins, then the configured Port, then 22.
        t.porta = p ? *p : h.porta ? *h.porta : 22;
        t.utente = u ? u : h.utente;
        // The user that %r expands to: the resolved user, or else the local one.
        const std::string remoto = t.utente ? *t.utente : utente_locale();
        for (const auto& k : h.chiavi)
            t.chiavi.push_back(espandi_percorso(k, _casa, t.host, remoto));
        t.solo_identita = h.solo_identita;
        t.alias_chiave = h.alias_chiave;
        for (const auto& f : h.file_host_noti)
            t.file_host_noti.push_back(f == "none" ? "/dev/null"
                                                   : espandi_percorso(f, _casa, t.host, remoto));
        return t;
    };
    Catena c;
    const HostConfigurato d = cerca(nome);
    c.destinazione = tappa(d, porta, utente);
    // A ConnectTimeout of 0 is ignored, and 60 is reduced to 15.
    if (d.timeout_secondi && *d.timeout_secondi > 0)
        c.timeout_secondi = std::min(*d.timeout_secondi, LIMITE_CONNESSIONE);

    // Come "ssh -J a,b dest": b si raggiunge passando per a, e a con il proprio
    // ProxyJump, se la configurazione gliene dà uno.
    std::optional<std::string> salti = d.salti;
    std::vector<Tappa> davanti;
    // Each group's hops are looked up in the configuration. Only the first hop's own ProxyJump is
    // followed, because the later hops are reached through the earlier ones. For example,
    // destination "a,b" where a has ProxyJump c gives [a,b] and then [c,a,b]. "none", in any case,
    // stops the chain.
    while (salti && minuscolo(*salti) != "none") {
        const std::vector<Voce> voci = leggi_salti(*salti);
        std::vector<Tappa> gruppo;
        salti.reset();
        for (size_t i = 0; i < voci.size(); ++i) {
            const HostConfigurato h = cerca(voci[i].host);
            gruppo.push_back(
                tappa(h, voci[i].porta,
                      voci[i].utente.empty() ? std::nullopt : std::optional(voci[i].utente)));
            if (i == 0) salti = h.salti;
        }
        davanti.insert(davanti.begin(), gruppo.begin(), gruppo.end());
        // Checked after each group, so an eleventh hop throws even if the chain would have ended.
        if (static_cast<int>(davanti.size()) > SALTI_MASSIMI)
            throw std::runtime_error("ProxyJump: more than " + std::to_string(SALTI_MASSIMI) +
                                     " jump hosts (a loop in the configuration?)");
    }
    c.salti = std::move(davanti);
    return c;
}

Catena applica_config(const ConfigSsh& c, ssh::ParametriConnessione& p) {
    // Port 22 counts as not given, so a configured Port also applies when the form says 22. An
    // empty user likewise counts as not given.
    Catena catena = c.risolvi(p.host, p.porta != 22 ? std::optional(p.porta) : std::nullopt,
                              p.utente.empty() ? std::nullopt : std::optional(p.utente));
    const Tappa& d = catena.destinazione;
    p.host = d.host;
    p.porta = d.porta;
    if (d.utente) p.utente = *d.utente;
    p.chiavi_config = d.chiavi;
    p.solo_identita = d.solo_identita;
    p.alias_chiave = d.alias_chiave;
    p.file_host_noti = d.file_host_noti;
    // A parameter timeout of 0 or less counts as 15. For example, a parameter of 15 and a
    // configured 5 give 5.
    if (catena.timeout_secondi)
        p.timeout_connessione_secondi = std::min(
            p.timeout_connessione_secondi > 0 ? p.timeout_connessione_secondi : LIMITE_CONNESSIONE,
            *catena.timeout_secondi);
    p.salti.clear();
    for (const Tappa& t : catena.salti) {
        ssh::Salto s;
        s.nome = t.nome;
        s.host = t.host;
        s.porta = t.porta;
        // Salto needs a plain string, so a hop with no user gets the local one.
        s.utente = t.utente ? *t.utente : utente_locale();
        s.chiavi = t.chiavi;
        s.solo_identita = t.solo_identita;
        s.alias_chiave = t.alias_chiave;
        s.file_host_noti = t.file_host_noti;
        p.salti.push_back(std::move(s));
    }
    return catena;
}

}  // namespace ormeggio
