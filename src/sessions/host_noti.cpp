/*
 * Checks and records SSH host keys against known_hosts files written in the OpenSSH line format.
 * Each line is split into words, its key is decoded with strict base64, and its name list is
 * matched against the host's file name using patterns, negations and hashed "|1|" entries. voci_di
 * gathers the matching entries from the program's own file and from the user's files, and
 * verifica_host, tipi_noti and algoritmi_preferiti all work from that list. ricorda_host rewrites
 * only the program's own file through scrivi_privato: it removes the host's earlier exact or
 * hashed names and appends the new key.
 */
#include "sessions/host_noti.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "sessions/file_json.h"
#include "sessions/ssh_modulo.h"

namespace ormeggio {

namespace {

// Includes '\r' so that CRLF line endings leave no carriage return stuck to the last word of a
// line.
const char* const SPAZI = " \t\r";

// ASCII-only lowercasing: bytes outside A-Z, UTF-8 included, pass through unchanged.
std::string minuscolo(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string base64(std::string_view dati) {
    // EVP_EncodeBlock writes 4 characters per 3 bytes rounded up, plus a terminating NUL. For a
    // 32-byte digest that is 4*11+1 = 45 bytes; n is 44, so the resize drops the NUL.
    std::string r(4 * ((dati.size() + 2) / 3) + 1, '\0');
    int n = libcrypto().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                                        reinterpret_cast<const unsigned char*>(dati.data()),
                                        static_cast<int>(dati.size()));
    r.resize(static_cast<size_t>(n));
    return r;
}

// Base64 rigorosa: lunghezza multipla di 4, "=" solo in fondo; nullopt altrimenti.
std::optional<std::string> da_base64(std::string_view testo) {
    if (testo.empty() || testo.size() % 4 != 0) return std::nullopt;
    size_t riempimento = 0;
    while (riempimento < 2 && testo[testo.size() - 1 - riempimento] == '=') ++riempimento;
    if (testo.substr(0, testo.size() - riempimento).find('=') != std::string_view::npos)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes and always yields 3 bytes per group, so the
    // size must equal size/4*3 exactly before the padding is trimmed. For example, "QQ==" decodes
    // to 3 bytes and is cut to 1.
    std::string r(testo.size() / 4 * 3, '\0');
    int n = libcrypto().EVP_DecodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                                        reinterpret_cast<const unsigned char*>(testo.data()),
                                        static_cast<int>(testo.size()));
    if (n < 0 || static_cast<size_t>(n) != r.size()) return std::nullopt;
    r.resize(r.size() - riempimento);
    return r;
}

// Il tipo scritto all'inizio del blob (stringa SSH: lunghezza a 32 bit e byte).
std::string tipo_nel_blob(std::string_view blob) {
    if (blob.size() < 4) return "";
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    // Big-endian 32-bit length prefix.
    size_t l = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
    // Compared with size-4 so the sum cannot overflow. A length past the end gives an empty type,
    // which never matches the type word of a line.
    if (l > blob.size() - 4) return "";
    return std::string(blob.substr(4, l));
}

// I modelli di OpenSSH: '*' qualunque sequenza, '?' un carattere, il resto letterale
// (anche le parentesi quadre di "[host]:porta").
bool corrisponde_modello(std::string_view modello, std::string_view nome) {
    // Greedy matching with one backtrack point: stella remembers the last '*' and ripresa how much
    // of nome it has swallowed. On a mismatch the match restarts just after the star with one more
    // character swallowed. For example, "a*c" against "abbc" retries until the star covers "bb".
    size_t m = 0, n = 0, stella = std::string_view::npos, ripresa = 0;
    while (n < nome.size()) {
        if (m < modello.size() && (modello[m] == '?' || modello[m] == nome[n])) {
            ++m;
            ++n;
        } else if (m < modello.size() && modello[m] == '*') {
            stella = m++;
            ripresa = n;
        } else if (stella != std::string_view::npos) {
            m = stella + 1;
            n = ++ripresa;
        } else {
            return false;
        }
    }
    while (m < modello.size() && modello[m] == '*') ++m;
    return m == modello.size();
}

// "|1|sale|hmac": HMAC-SHA1 del nome con il sale come chiave.
bool corrisponde_cifrato(std::string_view campo, const std::string& nome) {
    if (campo.substr(0, 3) != "|1|") return false;
    campo.remove_prefix(3);
    size_t barra = campo.find('|');
    if (barra == std::string_view::npos) return false;
    auto sale = da_base64(campo.substr(0, barra));
    auto atteso = da_base64(campo.substr(barra + 1));
    // HMAC-SHA1 is 20 bytes, so any other decoded size is refused before hashing.
    if (!sale || !atteso || atteso->size() != 20) return false;
    const Libcrypto& c = libcrypto();
    unsigned char calcolato[EVP_MAX_MD_SIZE];
    unsigned int lunghezza = 0;
    if (!c.HMAC(c.EVP_sha1(), sale->data(), static_cast<int>(sale->size()),
                reinterpret_cast<const unsigned char*>(nome.data()), nome.size(), calcolato,
                &lunghezza))
        return false;
    // Constant-time comparison of the computed and stored digests.
    return lunghezza == atteso->size() &&
           c.CRYPTO_memcmp(calcolato, atteso->data(), lunghezza) == 0;
}

// Always returns at least one part: empty input gives one empty part, and a trailing separator
// gives an empty last part. When find fails, substr clamps the npos length to the rest of the
// text.
std::vector<std::string_view> dividi(std::string_view s, char separatore) {
    std::vector<std::string_view> parti;
    size_t inizio = 0;
    for (;;) {
        size_t fine = s.find(separatore, inizio);
        parti.push_back(s.substr(inizio, fine - inizio));
        if (fine == std::string_view::npos) return parti;
        inizio = fine + 1;
    }
}

std::vector<std::string_view> parole(std::string_view riga) {
    std::vector<std::string_view> r;
    size_t i = 0;
    while (true) {
        i = riga.find_first_not_of(SPAZI, i);
        if (i == std::string_view::npos) return r;
        size_t fine = riga.find_first_of(SPAZI, i);
        r.push_back(riga.substr(i, fine == std::string_view::npos ? fine : fine - i));
        if (fine == std::string_view::npos) return r;
        i = fine;
    }
}

// Un elenco di nomi vale per l'host se un modello corrisponde e nessuna negazione sì.
bool elenco_vale_per(std::string_view elenco, const std::string& nome) {
    // A negation wins whatever its position: for "*.lan,!nas.lan", "nas.lan" is false even though
    // the first pattern matched. Empty items and a lone "!" are skipped.
    bool trovato = false;
    for (std::string_view modello : dividi(elenco, ',')) {
        const bool negato = !modello.empty() && modello[0] == '!';
        if (negato) modello.remove_prefix(1);
        if (modello.empty()) continue;
        const bool corrisponde = modello[0] == '|' ? corrisponde_cifrato(modello, nome)
                                                   : corrisponde_modello(minuscolo(modello), nome);
        if (corrisponde && negato) return false;
        trovato = trovato || corrisponde;
    }
    return trovato;
}

// nomi is a view into the text of the file being read and is valid only while that text lives.
struct Voce {
    std::string_view nomi;
    std::string tipo, blob;
    bool revocata = false;
};

// Una riga di chiave valida, anche "@revoked"; nullopt per commenti, altri
// marcatori (@cert-authority: i certificati non si usano) e righe malformate.
std::optional<Voce> leggi_riga(std::string_view riga) {
    auto p = parole(riga);
    bool revocata = false;
    if (!p.empty() && p[0] == "@revoked") {
        revocata = true;
        p.erase(p.begin());
    }
    // Indexing p[0][0] needs no check because parole never yields empty words. Blank lines,
    // comments and lines with fewer than three words give nullopt. So does "@revoked" followed by
    // another marker.
    if (p.size() < 3 || p[0][0] == '#' || p[0][0] == '@') return std::nullopt;
    auto blob = da_base64(p[2]);
    // The type word must equal the type encoded inside the key, so a line whose declared type and
    // key disagree is ignored.
    if (!blob || tipo_nel_blob(*blob) != p[1]) return std::nullopt;
    return Voce{p[0], std::string(p[1]), std::move(*blob), revocata};
}

std::string leggi_testo(const std::string& percorso) {
    std::ifstream f(percorso, std::ios::binary);
    if (!f) return "";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Le chiavi di quell'host in un file (mancante o illeggibile: nessuna).
std::vector<Voce> chiavi_di(const std::string& percorso, const std::string& nome) {
    std::vector<Voce> r;
    const std::string testo = leggi_testo(percorso);
    for (std::string_view riga : dividi(testo, '\n')) {
        auto voce = leggi_riga(riga);
        if (voce && elenco_vale_per(voce->nomi, nome)) {
            voce->nomi = {};  // punta nel testo, che qui finisce
            r.push_back(std::move(*voce));
        }
    }
    return r;
}

// Refuses bytes that would break the line format: spaces and control characters would split words,
// ',' separates names, '#' starts a comment, and DEL is a control byte.
bool nome_scrivibile(const std::string& nome) {
    if (nome.empty()) return false;
    for (unsigned char c : nome)
        if (c <= ' ' || c == ',' || c == '#' || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string FILE_HOST_NOTI() {
    return CARTELLA_CONFIG() + "/known_hosts";
}
std::string FILE_HOST_NOTI_UTENTE() {
    return cartella_home() + "/.ssh/known_hosts";
}

// For example, ("Example.org", 2222) gives "[example.org]:2222", while port 22 gives the bare
// lowercased name.
std::string nome_nel_file(const std::string& host, int porta) {
    std::string h = minuscolo(host);
    if (porta == 22) return h;
    return "[" + h + "]:" + std::to_string(porta);
}

// Unpadded base64 of the SHA-256 digest of the key blob, with the "SHA256:" prefix.
std::string impronta_sha256(std::string_view blob) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const Libcrypto& c = libcrypto();
    if (!c.EVP_Digest(blob.data(), blob.size(), digest, &n, c.EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 non disponibile");
    std::string b = base64(std::string_view(reinterpret_cast<const char*>(digest), n));
    while (!b.empty() && b.back() == '=') b.pop_back();
    return "SHA256:" + b;
}

namespace {

// Le chiavi di host e porta nel nostro file e in quelli dell'utente.
std::vector<Voce> voci_di(const ssh::ChiaveHost& chiave) {
    const std::string nome = nome_nel_file(chiave.host, chiave.porta);
    // The program's own file is read first, so its entries come first; verifica_host relies on
    // that order when choosing which old key to show.
    std::vector<Voce> voci = chiavi_di(FILE_HOST_NOTI(), nome);
    // UserKnownHostsFile della configurazione SSH sostituisce il file dell'utente.
    const std::vector<std::string> utente =
        chiave.file_noti.empty() ? std::vector<std::string>{FILE_HOST_NOTI_UTENTE()} : chiave.file_noti;
    for (const auto& file : utente)
        for (auto& voce : chiavi_di(file, nome)) voci.push_back(std::move(voce));
    return voci;
}

}  // namespace

// Distinct types of the non-revoked entries, in the order they first appear.
std::vector<std::string> tipi_noti(const ssh::ChiaveHost& chiave) {
    std::vector<std::string> tipi;
    for (const auto& voce : voci_di(chiave))
        if (!voce.revocata && std::find(tipi.begin(), tipi.end(), voce.tipo) == tipi.end())
            tipi.push_back(voce.tipo);
    return tipi;
}

std::string algoritmi_chiave_host(const std::vector<std::string>& tipi_noti) {
    // Quelli che libssh 0.10 sa verificare, nel suo ordine; una chiave ssh-rsa si
    // firma con SHA-2.
    static const char* const TUTTI[] = {
        "ssh-ed25519",         "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
        "ecdsa-sha2-nistp256", "rsa-sha2-512",        "rsa-sha2-256"};
    // Known types come first in the order given, then the remaining entries of TUTTI. For
    // {"ssh-rsa"} the result is "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp521,...".
    // Types absent from TUTTI are dropped.
    std::vector<std::string> primi;
    auto aggiungi = [&](const std::string& a) {
        if (std::find(primi.begin(), primi.end(), a) == primi.end()) primi.push_back(a);
    };
    for (const auto& tipo : tipi_noti) {
        if (tipo == "ssh-rsa") {
            aggiungi("rsa-sha2-512");
            aggiungi("rsa-sha2-256");
        } else if (std::find(std::begin(TUTTI), std::end(TUTTI), tipo) != std::end(TUTTI)) {
            aggiungi(tipo);
        }
    }
    // No usable known type gives an empty string instead of the full list.
    if (primi.empty()) return "";
    for (const char* a : TUTTI) aggiungi(a);
    std::string r;
    for (const auto& a : primi) r += (r.empty() ? "" : ",") + a;
    return r;
}

std::string algoritmi_preferiti(const ssh::ChiaveHost& chiave) {
    return algoritmi_chiave_host(tipi_noti(chiave));
}

VerificaChiave verifica_host(const ssh::ChiaveHost& chiave) {
    VerificaChiave v;
    // Computed first so that every result carries the fingerprint of the offered key.
    v.impronta_nuova = impronta_sha256(chiave.blob);
    std::vector<Voce> voci = voci_di(chiave);
    auto uguale = [&](const Voce& voce) {
        return voce.tipo == chiave.tipo && voce.blob == chiave.blob;
    };
    // Una chiave revocata resta tale anche se un'altra riga la dà per buona.
    if (std::any_of(voci.begin(), voci.end(),
                    [&](const Voce& voce) { return voce.revocata && uguale(voce); })) {
        v.esito = EsitoHost::revocata;
        return v;
    }
    std::erase_if(voci, [](const Voce& voce) { return voce.revocata; });
    // With no non-revoked entries, the result keeps the esito VerificaChiave starts with.
    if (voci.empty()) return v;
    if (std::any_of(voci.begin(), voci.end(), uguale)) {
        v.esito = EsitoHost::noto;
        return v;
    }
    // Da mostrare: una chiave dello stesso tipo se c'è (prima la nostra), se no la prima.
    // Solo una dello stesso tipo dice che la chiave è cambiata.
    const Voce* vecchia = &voci.front();
    // Without any entry of the same type, the first entry is shown and the result is altro_tipo
    // rather than cambiato.
    v.esito = EsitoHost::altro_tipo;
    for (const auto& voce : voci) {
        if (voce.tipo == chiave.tipo) {
            vecchia = &voce;
            v.esito = EsitoHost::cambiato;
            break;
        }
    }
    v.tipo_vecchio = vecchia->tipo;
    v.impronta_vecchia = impronta_sha256(vecchia->blob);
    return v;
}

void ricorda_host(const ssh::ChiaveHost& chiave) {
    const std::string nome = nome_nel_file(chiave.host, chiave.porta);
    // The checks run before the folder or file is touched, so a rejected key changes nothing on
    // disk.
    if (!nome_scrivibile(nome) || chiave.tipo.empty() || !nome_scrivibile(chiave.tipo) ||
        chiave.blob.empty())
        throw std::invalid_argument("chiave dell'host non registrabile: " + nome);
    crea_cartella_config();
    const std::string percorso = FILE_HOST_NOTI();
    const std::string vecchio = leggi_testo(percorso);
    std::string nuovo;
    auto righe = dividi(vecchio, '\n');
    // Drops the empty part left by the final newline, so each rewrite does not add a blank line.
    if (!righe.empty() && righe.back().empty()) righe.pop_back();
    for (std::string_view riga : righe) {
        auto voce = leggi_riga(riga);
        // Revoked lines and lines that do not parse (comments, blanks, other markers) are copied
        // unchanged.
        if (voce && !voce->revocata) {
            // Via l'host dall'elenco dei nomi (solo i nomi esatti o cifrati, non i
            // modelli); la riga resta per gli altri nomi, se ne ha.
            std::string altri;
            bool tolto = false;
            for (std::string_view n : dividi(voce->nomi, ',')) {
                const bool suo = !n.empty() && (n[0] == '|' ? corrisponde_cifrato(n, nome)
                                                            : minuscolo(n) == nome);
                if (suo) {
                    tolto = true;
                    continue;
                }
                if (!altri.empty()) altri += ',';
                altri += n;
            }
            if (tolto) {
                if (!altri.empty()) {
                    // The offset where the name list ends in the original line, found because nomi
                    // points into riga. Everything after it (spacing, type, key, comment) is kept
                    // verbatim after the shortened list.
                    const size_t dopo_nomi =
                        static_cast<size_t>(voce->nomi.data() - riga.data()) + voce->nomi.size();
                    nuovo += altri;
                    nuovo += riga.substr(dopo_nomi);
                    nuovo += '\n';
                }
                continue;
            }
        }
        nuovo += riga;
        nuovo += '\n';
    }
    // The new entry always goes at the end, with the key re-encoded in base64, and the whole file
    // is replaced at once.
    nuovo += nome + " " + chiave.tipo + " " + base64(chiave.blob) + "\n";
    scrivi_privato(percorso, nuovo);
}

}  // namespace ormeggio
