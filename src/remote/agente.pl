# L'agente sul server: un processo per connessione (con sudo, uno solo per
# sessione: sudo chiede la password una volta). Legge richieste dallo standard
# input e risponde a pacchetti con la loro lunghezza, così nessun contenuto di
# file può imitare una risposta. Ogni richiesta gira in un processo figlio: una
# che si blocca non ferma le altre, e una connessione caduta non interrompe a
# metà i passi di un file.
#
# Richiesta:  "<id> <lunghezza>\n" poi gli argomenti, ciascuno "<lunghezza>:<byte>".
# Risposta:   "<id> <tipo> <lunghezza>\n<byte>", tipo o (uscita), e (errori), x (codice).
#
# Le operazioni che cambiano qualcosa non seguono collegamenti di altri account e
# non agiscono su un nome che un altro account può scambiare: si entra nelle
# cartelle una alla volta controllando dispositivo e inode, poi si lavora con nomi
# di un solo componente relativi alla cartella corrente, o sui descrittori; ogni
# voce che esiste già arriva con l'identità con cui è stata elencata, e un'altra
# voce al suo nome è un rifiuto.
use strict;
use POSIX ();
use Fcntl qw(F_SETFD O_RDONLY O_WRONLY O_RDWR O_CREAT O_EXCL O_NOFOLLOW O_NONBLOCK O_DIRECTORY
             S_ISDIR S_ISREG S_ISLNK S_ISFIFO S_ISSOCK S_ISCHR S_ISBLK);

$SIG{PIPE} = 'IGNORE';
$SIG{HUP}  = 'IGNORE';
binmode STDIN; binmode STDOUT; binmode STDERR;
$| = 1;
# Chi si è collegato: i suoi collegamenti, come quelli di root, si possono seguire
# (in una cartella che altri non scrivono).
my $UTENTE = defined $ENV{SUDO_UID} && $ENV{SUDO_UID} =~ /\A\d+\z/ ? $ENV{SUDO_UID} : $<;
my $INIZIO = POSIX::getcwd() // '/';
my $AGENTE = $$;
# O_PATH (Linux), che Fcntl non esporta; il valore cambia su poche architetture.
require Config;
my $O_PATH = $^O eq 'linux' && $Config::Config{archname} !~ /^(alpha|sparc|hppa|parisc)/ ? 010000000 : 0;
my $SHA;
$SHA = eval { require Digest::SHA; 1 } ? 1 : 0;
require Time::HiRes;
require IO::Handle;
# I numeri delle chiamate di sistema che Perl non offre (renameat2, prctl) sono
# quelli dell'architettura per cui è costruito perl, non del kernel: un perl a 32
# bit su un kernel a 64 usa i numeri a 32 bit. Dove il nome non basta, decide la
# misura dei puntatori (x32 è x86_64 con puntatori a 32 bit).
my ($NR_RENAMEAT2, $NR_PRCTL) = do {
    my ($nome, $p64) = ($Config::Config{archname}, ($Config::Config{ptrsize} // 0) == 8);
    $^O ne 'linux'                                   ? ()
    : $nome =~ /^x86_64-/                            ? ($p64 ? (316, 157) : (0x40000000 | 316, 0x40000000 | 157))
    : $nome =~ /^i[3-6]86-/ && !$p64                 ? (353, 172)
    : $nome =~ /^(?:aarch64|riscv64)-/ && $p64       ? (276, 167)
    : $nome =~ /^arm/ && !$p64                       ? (382, 172)
    : $nome =~ /^(?:powerpc|ppc)64(?:le)?-/ && $p64  ? (357, 171)
    : $nome =~ /^s390x-/ && $p64                     ? (347, 172)
    :                                                  ();
};

# Un programma avviato da una richiesta non dura più di così (rm, sha256sum, sh):
# nessuno resta a leggere senza fine se chi lo aspettava non c'è più.
my $LIMITE_PROGRAMMI = 3600;
# Chiusa la connessione, quanto può ancora durare una richiesta che finisce il file
# che ha in mano (vedi il ciclo in fondo).
my $GRAZIA = 600;
# Vero quando la richiesta deve fermarsi fra una voce e l'altra (SIGTERM dall'agente).
my $fermati = 0;

sub scrivi_tutto {
    my ($fh, $s) = @_;
    while (length $s) {
        my $n = syswrite($fh, $s);
        if (!defined $n) { next if $!{EINTR}; return 0 }
        substr($s, 0, $n, '');
    }
    return 1;
}

sub manda { my ($id, $tipo, $dati) = @_; scrivi_tutto(\*STDOUT, "$id $tipo " . length($dati) . "\n" . $dati) }

# PR_SET_PDEATHSIG: un figlio muore (SIGKILL) con il processo che l'ha avviato, e
# non passa a init continuando come root. Se il padre è già morto, si esce subito.
# Se non si può, lo si dice negli errori della richiesta (che va avanti).
sub muori_con_il_padre {
    my ($padre) = @_;
    unless (defined $NR_PRCTL && syscall($NR_PRCTL, 1, 9, 0, 0, 0) == 0) {
        print STDERR 'PR_SET_PDEATHSIG: ', defined $NR_PRCTL ? "$!" : "numero sconosciuto per $Config::Config{archname}", "\n";
    }
    POSIX::_exit(125) if getppid() != $padre;
}

# --- passi sicuri -----------------------------------------------------------

# Un rifiuto che il client traduce: "!codice\tnome\tdettaglio".
sub rifiuta { my ($codice, $nome, $testo) = @_; die "!$codice\t$nome\t" . ($testo // '') . "\n" }

sub componenti { grep { length && $_ ne '.' } split m{/+}, $_[0] }

# Un collegamento si segue se è di root o di chi si è collegato e sta in una
# cartella (quella corrente) di uno dei due che nessun altro può scrivere: un
# collegamento di root spostato da un altro account in una sua cartella non porta
# più root dove vuole quell'account.
sub collegamento_fidato {
    my ($st) = @_;
    return 0 unless $st->[4] == 0 || $st->[4] == $UTENTE;
    my @c = stat '.';
    return @c && ($c[4] == 0 || $c[4] == $UTENTE) && !($c[2] & 022);
}

# Entra nella cartella assoluta data, seguendo solo i collegamenti fidati; una
# cartella scambiata fra lstat e chdir si vede dal suo inode. Dà la strada senza
# collegamenti. Con $strada (risolvi) segue anche il collegamento di un account
# (non root) che possiede la cartella a cui porta, come "current -> releases/5" di
# chi pubblica il sito, e vi aggiunge "collegamento\tdestinazione" per ognuno.
sub vai {
    my ($percorso, $strada) = @_;
    $percorso = "$INIZIO/$percorso" unless $percorso =~ m{^/};
    chdir '/' or rifiuta('errno', '/', "$!");
    my @parti = componenti($percorso);
    my (@fatto, $salti);
    while (@parti) {
        my $p = shift @parti;
        if (ref $p) {
            # Fine della destinazione di un collegamento seguito per il suo proprietario.
            my @q = stat '.';
            rifiuta('collegamento', $p->[0]) unless @q && $q[4] == $p->[1];
            next;
        }
        if ($p eq '..') { chdir '..' or rifiuta('errno', $p, "$!"); pop @fatto; next }
        my @st = lstat $p or rifiuta('errno', $p, "$!");
        if (S_ISLNK($st[2])) {
            my $fidato = collegamento_fidato(\@st);
            rifiuta('collegamento', $p) unless $fidato || ($strada && $st[4] != 0);
            rifiuta('troppi', $p) if ++$salti > 40;
            my $dest = readlink $p;
            defined $dest or rifiuta('errno', $p, "$!");
            my @ancora = lstat $p;
            rifiuta('sostituito', $p) unless @ancora && $ancora[0] == $st[0] && $ancora[1] == $st[1];
            push @$strada, join('/', '', @fatto, $p) . "\t$dest" if $strada;
            unshift @parti, [join('/', '', @fatto, $p), $st[4]] unless $fidato;
            if ($dest =~ m{^/}) { chdir '/' or rifiuta('errno', '/', "$!"); @fatto = () }
            unshift @parti, componenti($dest);
            next;
        }
        rifiuta('non_cartella', $p) unless S_ISDIR($st[2]);
        chdir $p or rifiuta('errno', $p, "$!");
        my @qui = stat '.';
        rifiuta('sostituito', $p) unless @qui && $qui[0] == $st[0] && $qui[1] == $st[1];
        push @fatto, $p;
    }
    return '/' . join('/', @fatto);
}

sub dividi {
    my ($percorso) = @_;
    $percorso =~ s{/+\z}{} if $percorso ne '/';
    $percorso = "$INIZIO/$percorso" unless $percorso =~ m{^/};
    my $k = rindex($percorso, '/');
    my ($cartella, $nome) = (substr($percorso, 0, $k) || '/', substr($percorso, $k + 1));
    rifiuta('nome', $percorso) if $nome eq '' || $nome eq '.' || $nome eq '..';
    return ($cartella, $nome);
}

my $qui = '';    # la cartella in cui vai() ha portato, per non rifare il cammino
sub vai_in { my ($c) = @_; return if $c eq $qui; $qui = ''; vai($c); $qui = $c }

sub uid_di { my ($n) = @_; return $n if $n =~ /\A\d+\z/; my @p = getpwnam($n); @p ? $p[2] : undef }
sub gid_di { my ($n) = @_; return $n if $n =~ /\A\d+\z/; my @g = getgrnam($n); @g ? $g[2] : undef }

sub casuale {
    my $s = '';
    if (open(my $r, '<', '/dev/urandom')) { my $b; sysread($r, $b, 8); close $r; $s = unpack('H*', $b) }
    $s = sprintf('%08x%08x', int(rand(2**32)), int(rand(2**32))) if length($s) != 16;
    return $s;
}

# L'identità di una voce sul filo: "<dispositivo>:<inode>:<tipo>", o ":<tipo>" se
# dispositivo e inode non sono noti (allora si controlla solo il tipo). Mancante o
# malformata è un rifiuto, mai "nessun controllo".
sub identita {
    my ($testo, $nome) = @_;
    $testo //= '';
    $testo =~ /\A(?:(\d+):(\d+))?:([dflo])\z/ or rifiuta('identita', $nome, $testo);
    return [$1, $2, $3];
}
sub tipo_di { my ($m) = @_; S_ISDIR($m) ? 'd' : S_ISREG($m) ? 'f' : S_ISLNK($m) ? 'l' : 'o' }
sub testo_identita { my ($st) = @_; "$st->[0]:$st->[1]:" . tipo_di($st->[2]) }
sub e_quella {
    my ($st, $id) = @_;
    return 0 unless $st && @$st && tipo_di($st->[2]) eq $id->[2];
    return !defined $id->[0] || ($st->[0] == $id->[0] && $st->[1] == $id->[1]);
}
sub stessa { my ($a, $b) = @_; @$a && @$b && $a->[0] == $b->[0] && $a->[1] == $b->[1] }

sub vuota {
    my ($via) = @_;
    opendir(my $d, $via) or return 0;
    my @v = grep { $_ ne '.' && $_ ne '..' } readdir $d;
    closedir $d;
    return !@v;
}

# Apre una voce della cartella corrente senza seguire un collegamento; le
# cartelle come cartelle, le code senza attendere uno scrittore.
# Dà il descrittore e ciò su cui chown e chmod agiscono: il descrittore stesso, o,
# per una voce che chi non è root non può leggere (modo 000), la sua strada in
# /proc/self/fd aperta con O_PATH, che porta alla voce aperta e non a un nome.
sub apri_voce {
    my ($nome, $st) = @_;
    my $modo = S_ISDIR($st->[2]) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK;
    rifiuta('speciale', $nome) unless S_ISDIR($st->[2]) || S_ISREG($st->[2]) || S_ISFIFO($st->[2]);
    my $fh;
    my $via = sysopen($fh, $nome, $modo | O_NOFOLLOW) ? $fh : undef;
    if (!$via && $!{EACCES} && $> != 0 && $O_PATH) {
        # Con O_PATH e O_NOFOLLOW un collegamento si apre come tale: il controllo sotto lo rifiuta.
        sysopen($fh, $nome, $O_PATH | O_NOFOLLOW) or return ();
        $via = '/proc/self/fd/' . fileno($fh);
    }
    return () unless $via;
    my @f = stat $fh;
    rifiuta('sostituito', $nome) unless @f && $f[0] == $st->[0] && $f[1] == $st->[1];
    return ($fh, $via);
}

# Nel figlio, prima di exec: muore con la richiesta, e dopo il limite di tempo
# (l'allarme resta attraverso exec) termina.
sub avvia_programma { my ($padre) = @_; muori_con_il_padre($padre); alarm $LIMITE_PROGRAMMI }

# Esegue un programma e ne raccoglie l'uscita (con gli errori, se chiesto); come
# ingresso un descrittore, o niente. (uscita, stato di wait); stato -1: non partito,
# e l'uscita dice perché.
sub cattura {
    my ($ingresso, $anche_errori, @comando) = @_;
    pipe(my $r, my $w) or return ("$!", -1);
    my $padre = $$;
    my $pid = fork;
    return ("$!", -1) unless defined $pid;
    if ($pid == 0) {
        avvia_programma($padre);
        close $r;
        POSIX::dup2(fileno($ingresso), 0) if $ingresso;
        POSIX::dup2(fileno($w), 1);
        POSIX::dup2(fileno($w), 2) if $anche_errori;
        exec @comando;
        POSIX::_exit(127);
    }
    close $w;
    local $/;
    my $uscita = <$r> // '';
    close $r;
    waitpid($pid, 0);
    return ($uscita, $?);
}

# L'impronta dei primi $misura byte, la misura che fstat ha dato all'apertura: un
# file che qualcuno allunga senza sosta non tiene root a leggere senza fine.
# (impronta, errore, diverso): diverso è "cresce" se il file ora è più lungo,
# "cambiato" se più corto; allora l'impronta non dice che cosa c'è.
sub impronta_fh {
    my ($fh, $misura, $md5) = @_;
    sysseek($fh, 0, 0) or return (undef, "$!");
    my ($h, $letti) = (undef, $misura);
    if ($md5 ? eval { require Digest::MD5; 1 } : $SHA) {
        my $d = $md5 ? Digest::MD5->new : Digest::SHA->new(256);
        $letti = 0;
        while ($letti < $misura) {
            my $resto = $misura - $letti;
            my $n = sysread($fh, my $buf, $resto < 1 << 20 ? $resto : 1 << 20);
            if (!defined $n) { next if $!{EINTR}; return (undef, "$!") }
            last if $n == 0;
            $d->add($buf);
            $letti += $n;
        }
        $h = $d->hexdigest;
    } else {
        my $programma = $md5 ? 'md5sum' : 'sha256sum';
        my ($uscita, $stato) = cattura($fh, 0, 'sh', '-c', 'head -c "$1" | "$2"', 'sh', $misura, $programma);
        return (undef, "$programma: $uscita") if $stato < 0;
        return (undef, "$programma: " . ($stato >> 8)) if $stato;
        return (undef, "$programma: " . substr($uscita, 0, 80)) unless $uscita =~ /^([0-9a-f]{32,64})/;
        $h = $1;
    }
    my @ora = stat $fh or return (undef, "$!");
    return ($h, undef, $ora[7] > $misura ? 'cresce' : $ora[7] < $misura || $letti < $misura ? 'cambiato' : undef);
}

sub record { my ($i, $passo, $testo) = @_; print "$i $passo " . length($testo) . "\n$testo" }
# Un fallimento va anche sull'errore standard, che finisce nel registro dei comandi.
sub fallito { my ($i, $passo, $testo, $chi) = @_; record($i, $passo, $testo); print STDERR $passo eq 'errore' ? "$testo\n" : "$chi: $passo: $testo\n" }

sub messaggio { my $e = "$@"; $e =~ s/\n\z//; $e }

# Le voci fatte finora da un'operazione lunga, al più dieci volte al secondo: chi
# chiama le conta, e il resto dell'uscita (i record per voce) non cambia.
my ($fatte, $ultimo_avviso) = (0, 0);
sub avanza {
    ++$fatte;
    my $adesso = Time::HiRes::time();
    return if $adesso - $ultimo_avviso < 0.1;
    $ultimo_avviso = $adesso;
    record(0, 'avanzamento', $fatte);
    STDOUT->flush;
}

# Ciò che c'è adesso al nome (nella cartella corrente) rispetto a ciò che chi
# chiama ha visto: "assente" (niente), "<misura> <modifica> [impronta]" (un file
# regolare con quella misura, quella modifica in secondi e, se data, quell'impronta:
# 64 cifre SHA-256, 32 MD5), vuoto (nessun controllo). Undef se corrisponde,
# altrimenti com'è adesso ("assente", "presente", "<misura> <modifica>"...).
sub diverso_da_atteso {
    my ($nome, $atteso) = @_;
    return undef if $atteso eq '';
    my @st = lstat $nome;
    unless (@st) {
        return undef if $!{ENOENT} && $atteso eq 'assente';
        return $!{ENOENT} ? 'assente' : "$!";
    }
    return 'presente' if $atteso eq 'assente';
    my ($misura, $tempo, $h) = split / /, $atteso;
    return 'non regolare' unless S_ISREG($st[2]);
    my $ora = "$st[7] $st[9]";
    return $ora if $st[7] != $misura || $st[9] != $tempo;
    if (defined $h && $h ne '') {
        my ($fh) = eval { apri_voce($nome, \@st) };
        return $@ ne '' ? messaggio() : "$!" unless $fh;
        my ($trovata, $e, $diverso) = impronta_fh($fh, $st[7], length($h) == 32);
        return $e unless defined $trovata;
        if ($diverso) { my @g = stat $fh; return "$g[7] $g[9]" }
        return "$ora $trovata" if $trovata ne lc $h;
    }
    return undef;
}

# Una cartella 700 di chi esegue l'agente, fuori dal sito: con sudo sotto
# /var/lib/ormeggio, senza nella casa dell'utente. Dà la sua strada, con la cartella
# corrente dentro; ogni livello che si crea o si attraversa qui è una cartella vera
# di chi esegue, che altri non scrivono.
sub cartella_propria {
    my ($con_sudo, $senza) = @_;
    my @livelli = $> == 0 ? ('/var/lib', 'ormeggio', $con_sudo, $UTENTE)
                          : ($ENV{HOME} // (getpwuid($>))[7], '.ormeggio-versioni', $senza // ());
    $qui = '';
    vai(shift @livelli);
    for my $l (@livelli) {
        mkdir($l, 0700) or $!{EEXIST} or rifiuta('errno', $l, "$!");
        my @st = lstat $l or rifiuta('errno', $l, "$!");
        rifiuta('non_cartella', $l) unless S_ISDIR($st[2]);
        rifiuta('estraneo', $l) unless $st[4] == $> && !($st[2] & 022);
        chdir $l or rifiuta('errno', $l, "$!");
        my @q = stat '.';
        rifiuta('sostituito', $l) unless $q[0] == $st[0] && $q[1] == $st[1];
    }
    chmod 0700, '.';
    return POSIX::getcwd();
}

# Le versioni sostituite: una cartella per lavoro.
sub base_versioni { cartella_propria('versioni') }

sub nome_lavoro { my ($n) = @_; rifiuta('nome', $n) unless $n =~ /\A\d{10,}-[0-9a-f]{16}\z/; $n }

# La cartella di un lavoro, aperta: (descrittore, strada per nome attraverso di esso).
# crea: se non c'è, nasce (il nome lo sceglie il client, così le richieste di un
# caricamento non aspettano quella che apre il lavoro).
sub apri_lavoro {
    my ($lavoro, $crea) = @_;
    base_versioni();
    nome_lavoro($lavoro);
    mkdir($lavoro, 0700) or $!{EEXIST} or rifiuta('errno', $lavoro, "$!") if $crea;
    my $d;
    sysopen($d, $lavoro, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) or rifiuta('errno', $lavoro, "$!");
    my @st = stat $d;
    rifiuta('estraneo', $lavoro) unless $st[4] == $> && !($st[2] & 077);
    $qui = '';
    return ($d, '/proc/self/fd/' . fileno($d));
}

sub esadecimale { unpack('H*', $_[0]) }
sub da_esadecimale { pack('H*', $_[0]) }

# Una riga dell'elenco del lavoro, in coda (O_APPEND: i gruppi scrivono insieme).
sub annota {
    my ($via, $riga) = @_;
    my $f;
    sysopen($f, "$via/elenco", O_WRONLY | O_CREAT | O_NOFOLLOW | POSIX::O_APPEND(), 0600) or return 0;
    my $ok = scrivi_tutto($f, "$riga\n");
    close $f;
    return $ok;
}

# --- temporanei in corso ----------------------------------------------------
# Ogni temporaneo che l'agente crea in una cartella del sito ha, finché c'è, una
# voce nel diario (una cartella propria, fuori dal sito), scritta prima di crearlo:
# una richiesta uccisa (scadenza del client, connessione caduta) lascia il
# temporaneo, e "pulisci" lo toglie poi, solo se è ancora quello.
# Voce: "tipo\tdispositivo:inode della cartella\tcartella\tnome\tpid\toriginale"
# (esadecimali), poi "i\tdispositivo:inode" del temporaneo appena nato e, per una
# cartella privata d'eliminazione, "v" quando ciò che contiene è la voce elencata.
# Tipi: f file, d cartella privata in cui nasce una cartella nuova, e cartella
# privata d'eliminazione.
my ($diario, $diario_fh);
sub diario {
    return $diario if defined $diario;
    cartella_propria('in-corso', 'in-corso');
    sysopen($diario_fh, '.', O_RDONLY | O_DIRECTORY) or rifiuta('errno', 'in-corso', "$!");
    $qui = '';
    return $diario = '/proc/self/fd/' . fileno($diario_fh);
}

sub annota_temporaneo {
    my ($tipo, $nome, $originale) = @_;
    my @c = stat '.';
    my $cartella = $qui =~ m{^/} ? $qui : "$INIZIO/$qui";
    my $voce = "$$-" . casuale();
    my $f;
    sysopen($f, "$diario/$voce", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or rifiuta('errno', 'in-corso', "$!");
    my $ok = scrivi_tutto($f, join("\t", $tipo, "$c[0]:$c[1]", esadecimale($cartella), esadecimale($nome), $$,
                                    esadecimale($originale // '')) . "\n");
    close $f;
    unless ($ok) { unlink "$diario/$voce"; rifiuta('errno', 'in-corso', "$!") }
    return $voce;
}
sub aggiungi_al_diario {
    my ($voce, $riga) = @_;
    my $f;
    sysopen($f, "$diario/$voce", O_WRONLY | O_NOFOLLOW | POSIX::O_APPEND()) or return 0;
    my $ok = scrivi_tutto($f, "$riga\n");
    close $f;
    return $ok;
}
sub togli_dal_diario { unlink "$diario/$_[0]" if defined $_[0] }

# Un temporaneo nuovo nella cartella corrente: (descrittore, nome, voce del diario).
sub temporaneo {
    my ($nome) = @_;
    my $corto = substr($nome, 0, 150);
    for (1 .. 20) {
        my $tmp = ".ormeggio-tmp-$$-" . casuale() . "-$corto";
        my $voce = annota_temporaneo('f', $tmp);
        my $t;
        if (sysopen($t, $tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) {
            my @ts = stat $t;
            aggiungi_al_diario($voce, "i\t$ts[0]:$ts[1]");
            return ($t, $tmp, $voce);
        }
        my ($e, $esiste) = ("$!", $!{EEXIST});
        togli_dal_diario($voce);
        rifiuta('errno', $tmp, $e) unless $esiste;
    }
    rifiuta('errno', $nome, 'EEXIST');
}

# Una cartella privata nuova (700, di chi esegue) nella cartella corrente, accanto
# a una voce da spostarci: stesso file system, e nessun altro account ci entra.
# (descrittore, strada attraverso di esso, nome, voce del diario).
sub cartella_privata {
    my ($tipo, $originale) = @_;
    my $nome = '.ormeggio-tmp-' . casuale();
    my $voce = annota_temporaneo($tipo, $nome, $originale);
    unless (mkdir($nome, 0700)) { my $e = "$!"; togli_dal_diario($voce); rifiuta('errno', $nome, $e) }
    my ($d, @st);
    sysopen($d, $nome, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) and @st = stat $d;
    my $via = $d ? '/proc/self/fd/' . fileno($d) : '';
    # Nostra, 700 e vuota: un'altra cartella messa al suo posto fra mkdir e open non
    # si usa (il bit setgid viene dal genitore).
    unless (@st && $st[4] == $> && ($st[2] & 05777) == 0700 && vuota($via)) {
        togli_dal_diario($voce);
        rifiuta('sostituito', $nome);
    }
    aggiungi_al_diario($voce, "i\t$st[0]:$st[1]");
    return ($d, $via, $nome, $voce);
}

# Toglie la cartella privata (vuota) se al suo nome c'è ancora lei.
sub lascia_privata {
    my ($d, $nome, $voce) = @_;
    my @l = lstat $nome;
    my @f = stat $d;
    if (stessa(\@l, \@f)) { rmdir $nome or return 0 }
    togli_dal_diario($voce);
    return 1;
}

# Ogni file: dalla cartella privata a un temporaneo nuovo (nome imprevedibile,
# 600) accanto alla destinazione; proprietario e modo sul descrittore; rinomina
# solo se il nome è ancora il nostro file; impronta del file arrivato. Otto
# argomenti per file: sorgente, cartella, nome (un componente), utente, gruppo,
# modo, ciò che chi chiama ha visto al posto della destinazione (vedi
# diverso_da_atteso: se non corrisponde più il file non si sostituisce, record
# "cambiato" con com'è ora) e il lavoro (vuoto: niente) in cui tenere la voce
# sostituita, con un collegamento fisso fatto prima della rinomina: costa un nome,
# non una copia.
sub op_colloca {
    my @a = @_;
    my %lavori;
    diario();
    for (my $i = 0; $i * 8 < @a; ++$i) {
        last if $fermati;
        my ($sorgente, $cartella, $nome, $utente, $gruppo, $modo, $atteso, $lavoro) = @a[$i * 8 .. $i * 8 + 7];
        my $chi = "$cartella/$nome";
        if ($nome eq '' || $nome eq '.' || $nome eq '..' || $nome =~ m{[/\0]}) { fallito($i, 'cartella', "!nome\t$nome\t", $chi); next }
        if ($modo ne '' && $modo !~ /\A[0-7]{1,5}\z/) { fallito($i, 'cartella', "!modo\t$nome\t$modo", $chi); next }
        my $via_lavoro;
        if ($lavoro ne '') {
            unless ($lavori{$lavoro}) {
                my @l = eval { apri_lavoro($lavoro, 1) };
                unless (@l) { unlink $sorgente; fallito($i, 'conserva', messaggio(), $chi); next }
                $lavori{$lavoro} = \@l;
            }
            $via_lavoro = $lavori{$lavoro}[1];
        }
        eval { vai_in($cartella); 1 } or do { fallito($i, 'cartella', messaggio(), $chi); next };
        colloca_uno($i, $sorgente, $nome, $utente, $gruppo, $modo, $atteso, $via_lavoro, $cartella);
    }
    return 0;
}

sub colloca_uno {
    my ($i, $sorgente, $nome, $utente, $gruppo, $modo, $atteso, $via_lavoro, $cartella) = @_;
    my $chi = "$cartella/$nome";
    # Prima di copiare: chi ha cambiato il file sul server lo ritrova com'era.
    if (defined(my $ora = diverso_da_atteso($nome, $atteso))) { unlink $sorgente; record($i, 'cambiato', $ora); return }
    my $s;
    unless (sysopen($s, $sorgente, O_RDONLY | O_NOFOLLOW | O_NONBLOCK)) { fallito($i, 'copia', "$sorgente: $!", $chi); return }
    my @ss = stat $s;
    unless (S_ISREG($ss[2])) { fallito($i, 'copia', "!speciale\t$sorgente\t", $chi); return }
    my ($t, $tmp, $voce) = eval { temporaneo($nome) };
    unless ($t) { fallito($i, 'copia', messaggio(), $chi); return }
    my @ts = stat $t;
    my $togli = sub {
        my @l = lstat $tmp;
        if (stessa(\@l, \@ts)) { unlink $tmp } else { togli_spostato($t, \@ts, $nome) }
        togli_dal_diario($voce);
    };
    my ($buf, $errore) = ('', undef);
    while (1) {
        my $n = sysread($s, $buf, 1 << 20);
        if (!defined $n) { next if $!{EINTR}; $errore = "$sorgente: $!"; last }
        last if $n == 0;
        scrivi_tutto($t, $buf) or do { $errore = "$tmp: $!"; last };
    }
    close $s;
    unlink $sorgente;
    if ($errore) { $togli->(); fallito($i, 'copia', $errore, $chi); return }
    if ($utente ne '' || $gruppo ne '') {
        # Vuoto: resta com'è (-1 per chown).
        my ($u, $g) = ($utente eq '' ? -1 : uid_di($utente), $gruppo eq '' ? -1 : gid_di($gruppo));
        unless (defined $u && defined $g && chown($u, $g, $t)) {
            my $e = defined $u && defined $g ? "$!" : "!sconosciuto\t$utente:$gruppo\t";
            $togli->(); fallito($i, 'attributi', $e, $chi); return;
        }
    }
    if ($modo ne '' && !chmod(oct($modo), $t)) { my $e = "$!"; $togli->(); fallito($i, 'attributi', $e, $chi); return }
    my @l = lstat $tmp;
    unless (stessa(\@l, \@ts) && S_ISREG($l[2])) { $togli->(); fallito($i, 'sostituzione', "!sostituito\t$tmp\t", $chi); return }
    # Di nuovo subito prima di sostituire (la copia di un file grande dura): la
    # finestra che resta è quella fra questo controllo e la rinomina.
    if (defined(my $ora = diverso_da_atteso($nome, $atteso))) { $togli->(); record($i, 'cambiato', $ora); return }
    my ($tenuto, @vecchio) = ('-');
    if (defined $via_lavoro) {
        @vecchio = lstat $nome;
        if (@vecchio) {
            TIENI: {
                if (S_ISDIR($vecchio[2])) { $errore = "!non_file\t$nome\t"; last }
                $tenuto = "v$i-" . casuale();
                unless (link($nome, "$via_lavoro/$tenuto")) {
                    # Un altro file system (EXDEV), o un file altrui che chi non è
                    # root non può collegare: il caricamento va avanti come senza
                    # versioni, e annullare lascerà stare questo file.
                    record($i, 'non_tenuto', "$!");
                    $tenuto = '!';
                    last;
                }
                my @k = lstat "$via_lavoro/$tenuto";
                unless (stessa(\@k, \@vecchio)) { unlink "$via_lavoro/$tenuto"; $errore = "!sostituito\t$nome\t" }
            }
            if ($errore) { $togli->(); fallito($i, 'conserva', $errore, $chi); return }
        } elsif (!$!{ENOENT}) {
            my $e = "$!"; $togli->(); fallito($i, 'conserva', $e, $chi); return;
        }
    }
    unless (rename($tmp, $nome)) { my $e = "$!"; $togli->(); unlink "$via_lavoro/$tenuto" if $tenuto =~ /^v/; fallito($i, 'sostituzione', $e, $chi); return }
    togli_dal_diario($voce);
    my @d = lstat $nome;
    unless (stessa(\@d, \@ts)) { fallito($i, 'impronta', "!sostituito\t$nome\t", $chi); return }
    my @m = stat $t;
    my ($h, $e, $diverso) = impronta_fh($t, $m[7]);
    ($h, $e) = (undef, "!$diverso\t$nome\t") if $diverso;
    close $t;
    if (defined $via_lavoro) {
        # Ciò che serve per tornare indietro: dove, che cosa c'era (tenuto, o "-"
        # per un file nuovo) e com'era il file messo, per non toccarlo se cambia.
        annota($via_lavoro, join("\t", 'f', esadecimale($cartella), esadecimale($nome), $tenuto,
                                 $d[0], $d[1], $m[7], $m[9], $h // ''))
            or do { fallito($i, 'conserva', "$!", $chi); return };
    }
    if (defined $h) { record($i, 'ok', $h) } else { fallito($i, 'impronta', $e, $chi) }
}

# Il nostro temporaneo spostato da un altro account (scoperto dopo): se è ancora
# in questa cartella sotto un altro nome se ne va; altrove, si svuota dal
# descrittore, perché il contenuto non resti dove l'ha portato lui. Al nome della
# destinazione resta: è dove doveva arrivare.
sub togli_spostato {
    my ($t, $ts, $nome) = @_;
    if (opendir(my $d, '.')) {
        for my $v (readdir $d) {
            my @l = lstat $v or next;
            next unless stessa(\@l, $ts);
            unlink $v unless $v eq $nome;
            closedir $d;
            return;
        }
        closedir $d;
    }
    truncate($t, 0);
}

# I lavori tenuti. Argomenti: un'azione e i suoi dati.
#   apri <nome> <descrizione> <cartella creata>...: descrizione e cartelle create di
#     un lavoro (che nasce qui o in colloca, chi arriva prima).
#   elenco: un record per lavoro, "<nome>\t<file tenuti>\t<byte>\t<descrizione esadecimale>".
#   annulla <nome>: rimette le voci sostituite, toglie i file e poi le cartelle
#     vuote che il lavoro ha creato; un record per voce (ripristinato, tolto,
#     cambiato, errore) con il percorso; alla fine il lavoro se ne va.
#   sfoltisci <lavori> <byte>: toglie i lavori più vecchi oltre quei limiti.
sub op_versioni {
    my ($azione, @a) = @_;
    if ($azione eq 'apri') {
        my ($nome, $descrizione, @cartelle) = @a;
        my ($d, $via) = apri_lavoro($nome, 1);
        my $f;
        sysopen($f, "$via/descrizione", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or rifiuta('errno', 'descrizione', "$!");
        scrivi_tutto($f, $descrizione);
        close $f;
        annota($via, join("\t", 'd', esadecimale($_))) or rifiuta('errno', 'elenco', "$!") for @cartelle;
        print $nome;
        return 0;
    }
    if ($azione eq 'elenco') {
        base_versioni();
        for my $l (sort grep { /\A\d{10,}-[0-9a-f]{16}\z/ } voci_di('.')) {
            my ($n, $byte) = dimensioni_lavoro($l);
            my $descrizione = '';
            if (open(my $f, '<', "$l/descrizione")) { local $/; $descrizione = <$f> // ''; close $f }
            record(0, 'lavoro', join("\t", $l, $n, $byte, esadecimale($descrizione)));
        }
        return 0;
    }
    if ($azione eq 'sfoltisci') {
        my ($massimo, $byte_massimi) = @a;
        my $base = base_versioni();
        my @lavori = reverse sort grep { /\A\d{10,}-[0-9a-f]{16}\z/ } voci_di('.');
        my ($tenuti, $totale) = (0, 0);
        for my $l (@lavori) {
            my (undef, $byte) = dimensioni_lavoro($l);
            if ($tenuti < $massimo && $totale + $byte <= $byte_massimi) { ++$tenuti; $totale += $byte; next }
            my ($uscita, $stato) = cattura(undef, 1, 'rm', '-rf', '--', "./$l");
            if ($stato) { fallito(0, 'errore', "$l: $uscita", $l) } else { record(0, 'tolto', $l) }
        }
        return 0;
    }
    if ($azione eq 'annulla') { return annulla_lavoro($a[0]) }
    die "versioni: azione sconosciuta: $azione\n";
}

# (file tenuti, byte) di un lavoro nella base: le voci sostituite occupano lo
# spazio che avevano (il collegamento è l'unico rimasto).
sub dimensioni_lavoro {
    my ($l) = @_;
    my ($n, $byte) = (0, 0);
    opendir(my $d, $l) or return (0, 0);
    for my $v (readdir $d) {
        next unless $v =~ /^v/;
        my @st = lstat "$l/$v" or next;
        ++$n;
        $byte += $st[7];
    }
    closedir $d;
    return ($n, $byte);
}

sub annulla_lavoro {
    my ($lavoro) = @_;
    my ($d, $via) = apri_lavoro($lavoro);
    my $f;
    sysopen($f, "$via/elenco", O_RDONLY | O_NOFOLLOW) or do { $!{ENOENT} or rifiuta('errno', 'elenco', "$!") };
    my @righe = $f ? <$f> : ();
    close $f if $f;
    chomp @righe;
    my @cartelle;
    my ($k, $errori) = (0, 0);
    for my $riga (reverse @righe) {
        last if $fermati;
        my ($tipo, @c) = split /\t/, $riga, -1;
        if ($tipo eq 'd') { push @cartelle, da_esadecimale($c[0]); next }
        next unless $tipo eq 'f';
        my ($cartella, $nome, $tenuto, $dev, $ino, $misura, $tempo, $h) = (da_esadecimale($c[0]), da_esadecimale($c[1]), @c[2 .. 7]);
        my $percorso = $cartella eq '/' ? "/$nome" : "$cartella/$nome";
        my $ok = eval {
            vai_in($cartella);
            # Il file messo dal lavoro, ancora com'era: stessa voce, misura,
            # modifica e contenuto. Altrimenti qualcuno l'ha cambiato dopo: resta.
            my @st = lstat $nome;
            my $uguale = @st && $st[0] == $dev && $st[1] == $ino && $st[7] == $misura && $st[9] == $tempo;
            if ($uguale && $h ne '') {
                my ($fh) = apri_voce($nome, \@st);
                my ($trovata, undef, $diverso) = $fh ? impronta_fh($fh, $misura) : ();
                $uguale = defined $trovata && !$diverso && $trovata eq $h;
            }
            unless ($uguale) { record($k++, 'cambiato', $percorso); return 1 }
            if ($tenuto eq '!') { record($k++, 'non_tenuto', $percorso); return 1 }
            if ($tenuto eq '-') {
                unlink $nome or rifiuta('errno', $nome, "$!");
                record($k++, 'tolto', $percorso);
            } else {
                rifiuta('nome', $tenuto) unless $tenuto =~ /\Av\d+-[0-9a-f]{16}\z/;
                # Rinomina atomica della voce tenuta al suo posto: è la voce di prima,
                # con il suo proprietario, gruppo, modo e contenuto.
                rename("$via/$tenuto", $nome) or rifiuta('errno', $nome, "$!");
                record($k++, 'ripristinato', $percorso);
            }
            1;
        };
        unless ($ok) { ++$errori; fallito($k++, 'errore', "$percorso: " . messaggio(), $percorso) }
    }
    # Fermato a metà: il lavoro resta, e annullare di nuovo finisce il resto.
    return 0 if $fermati;
    # Le cartelle create dal lavoro, le più profonde prima, se sono rimaste vuote.
    for my $c (sort { length($b) <=> length($a) } @cartelle) {
        my $ok = eval {
            my ($cartella, $nome) = dividi($c);
            vai_in($cartella);
            my @st = lstat $nome;
            if (@st && S_ISDIR($st[2]) && rmdir $nome) { record($k++, 'tolta', $c) }
            1;
        };
    }
    # Una voce non rimessa: il lavoro resta con le versioni tenute, e annullare si
    # può riprovare (le voci già rimesse non corrispondono più e restano).
    return 0 if $errori;
    $qui = '';
    base_versioni();
    my ($uscita, $stato) = cattura(undef, 1, 'rm', '-rf', '--', "./$lavoro");
    fallito($k++, 'errore', "$lavoro: $uscita", $lavoro) if $stato;
    return 0;
}

# Cartelle in ordine, i genitori prima: una che c'è resta com'è (anche un
# collegamento fidato a una cartella); una nuova nasce 700 con un nome
# temporaneo imprevedibile, prende sul suo descrittore proprietario, gruppo e modo
# (senza scrittura per gli altri) del genitore, e solo allora arriva al suo nome
# con una rinomina che non sostituisce nulla: nessuna cartella messa al suo posto
# da un altro account riceve quegli attributi.
sub op_cartelle {
    my @a = @_;
    diario();
    for my $i (0 .. $#a) {
        last if $fermati;
        my ($cartella, $nome);
        eval { ($cartella, $nome) = dividi($a[$i]); vai_in($cartella); 1 } or do { fallito($i, 'cartella', messaggio(), $a[$i]); next };
        my ($passo, $testo) = cosa_ce($nome);
        unless (defined $passo) {
            ($passo, $testo) = eval { crea_cartella($nome) };
            ($passo, $testo) = ('errore', messaggio()) unless defined $passo;
        }
        if ($passo eq 'esiste' || $passo eq 'creata') { record($i, $passo, '') } else { fallito($i, $passo, $testo, $a[$i]) }
    }
    return 0;
}

# Che cosa c'è al nome nella cartella corrente, per cartelle: (passo, testo), o
# niente se non c'è nulla.
sub cosa_ce {
    my ($nome) = @_;
    my @st = lstat $nome;
    return $!{ENOENT} ? () : ('cartella', "$nome: $!") unless @st;
    return ('esiste', '') if S_ISDIR($st[2]);
    if (S_ISLNK($st[2])) {
        return ('cartella', "!collegamento\t$nome\t") unless collegamento_fidato(\@st);
        my @d = stat $nome;
        return ('esiste', '') if @d && S_ISDIR($d[2]);
    }
    return ('non_cartella', '');
}

# La cartella nasce dentro una cartella privata nuova (700, di chi esegue), dove
# nessun altro account può scambiarla con la sua; gli attributi si mettono sul
# suo descrittore, poi va al suo nome.
sub crea_cartella {
    my ($nome) = @_;
    my @g = stat '.';
    my ($p, $via, $privata, $voce) = cartella_privata('d');
    my ($d, @ds);
    mkdir("$via/x", 0700) and sysopen($d, "$via/x", O_RDONLY | O_DIRECTORY | O_NOFOLLOW) and @ds = stat $d;
    my $e = "$!";
    my $togli = sub { rmdir "$via/x"; lascia_privata($p, $privata, $voce) };
    unless (@ds) { $togli->(); return ('errore', $e) }
    if ($g[4] != $> || $g[5] != $ds[5]) {
        unless (chown($g[4], $g[5], $d)) { $e = "$!"; $togli->(); return ('attributi', $e) }
    }
    unless (chmod($g[2] & 07775, $d)) { $e = "$!"; $togli->(); return ('attributi', $e) }
    unless (rinomina_senza_sostituire("$via/x", $nome, 1)) {
        my $esiste = $!{EEXIST} || $!{ENOTEMPTY};
        $e = "$!";
        $togli->();
        return ('errore', $e) unless $esiste;
        my @c = cosa_ce($nome);
        return @c ? @c : ('errore', "$nome: $e");
    }
    lascia_privata($p, $privata, $voce);
    # Un altro account può spostarla subito dopo: allora al nome c'è altro, e lo si dice.
    my @l = lstat $nome;
    return ('errore', "!sostituito\t$nome\t") unless stessa(\@l, \@ds);
    return ('creata', '');
}

# Proprietario e modo su voci elencate, anche ricorsivamente, mai attraverso un
# collegamento e solo sulla voce con l'identità elencata. Argomenti a gruppi:
# percorso, identità, utente, gruppo, modo (vuoti: non si cambiano), ricorsivo
# (1/0). Un record per voce: ok, o errore (uno per ogni voce non cambiata).
sub op_attributi {
    my @a = @_;
    # Le voci della stessa cartella una dopo l'altra: il cammino fino alla cartella
    # si fa una volta sola (i record portano il loro indice, l'ordine non conta).
    my @cartella = map { $a[$_ * 6] =~ s{/[^/]*\z}{}r } 0 .. int(@a / 6) - 1;
    my @ordine = sort { $cartella[$a] cmp $cartella[$b] || $a <=> $b } 0 .. $#cartella;
    for my $i (@ordine) {
        last if $fermati;
        my ($percorso, $id, $utente, $gruppo, $modo, $ricorsivo) = @a[$i * 6 .. $i * 6 + 5];
        # Un utente o un gruppo vuoto resta com'è (-1 per chown).
        my ($u, $g) = ($utente eq '' ? -1 : uid_di($utente), $gruppo eq '' ? -1 : gid_di($gruppo));
        unless (defined $u && defined $g) { fallito($i, 'errore', "$percorso: !sconosciuto\t$utente:$gruppo\t", $percorso); next }
        if ($modo ne '' && $modo !~ /\A[0-7]{1,5}\z/) { fallito($i, 'errore', "$percorso: !modo\t$percorso\t$modo", $percorso); next }
        my $m = $modo eq '' ? undef : oct($modo);
        my $errori = 0;
        my $cambia = sub {
            my ($nome, $st, $mostrato) = @_;
            my ($fh, $via) = eval { apri_voce($nome, $st) };
            my $e;
            if (!$fh) { $e = $@ ne '' ? messaggio() : "$!" }
            elsif (($u != -1 || $g != -1) && !chown($u, $g, $via)) { $e = "$!" }
            else {
                # Come chmod: un modo di meno di cinque cifre non toglie setuid e setgid a una cartella.
                my $nm = defined $m && S_ISDIR($st->[2]) && length($modo) < 5 ? $m | ($st->[2] & 06000) : $m;
                $e = "$!" if defined $m && !chmod($nm, $via);
            }
            if (defined $e) { ++$errori; fallito($i, 'errore', "$mostrato: $e", $percorso); return 0 }
            avanza();
            return 1;
        };
        my ($cartella, $nome);
        my @st;
        eval {
            my $voce = identita($id, $percorso);
            ($cartella, $nome) = dividi($percorso);
            vai_in($cartella);
            @st = lstat $nome or rifiuta('errno', $nome, "$!");
            rifiuta('collegamento_finale', $nome) if S_ISLNK($st[2]);
            rifiuta('cambiato', $nome) unless e_quella(\@st, $voce);
            1;
        } or do { fallito($i, 'errore', "$percorso: " . messaggio(), $percorso); next };
        $cambia->($nome, \@st, $percorso) or next;
        if ($ricorsivo && S_ISDIR($st[2])) {
            $qui = '';
            my $segnala = sub { ++$errori; fallito($i, 'errore', $_[0], $percorso) };
            eval { albero($nome, \@st, $percorso, $cambia, $segnala); 1 } or $segnala->(messaggio());
        }
        record($i, 'ok', '') unless $errori;
    }
    return 0;
}

# Apre la sottocartella $nome della cartella corrente, che deve essere la voce
# vista ($st), e ci entra dal descrittore: uno scambio con un collegamento o con
# un'altra cartella dopo lstat si vede qui.
sub entra {
    my ($nome, $st) = @_;
    my $d;
    sysopen($d, $nome, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) or rifiuta('errno', $nome, "$!");
    my @q = stat $d;
    rifiuta('sostituito', $nome) unless stessa(\@q, $st);
    chdir $d or rifiuta('errno', $nome, "$!");
    return $d;
}

# Cambia (con $cambia) tutto ciò che sta sotto la cartella $nome, senza seguire
# collegamenti; si scende e si risale per descrittori, mai per nome né per "..".
sub albero {
    my ($nome, $st, $percorso, $cambia, $segnala) = @_;
    my @pila = ({ fh => entra($nome, $st), percorso => $percorso, voci => [voci_di('.')] });
    while (@pila && !$fermati) {
        my $cima = $pila[-1];
        my $v = shift @{ $cima->{voci} };
        if (!defined $v) {
            pop @pila;
            chdir $pila[-1]{fh} or rifiuta('errno', $pila[-1]{percorso}, "$!") if @pila;
            next;
        }
        my $mostrato = "$cima->{percorso}/$v";
        my @vs = lstat $v or next;
        next if S_ISLNK($vs[2]);
        # Un file con più nomi può essere un file altrui che l'utente del sito ha
        # collegato qui (anche durante il cammino): non prende proprietario e modo.
        # Se poi al nome c'è un'altra voce, apri_voce lo vede dall'inode.
        if (!S_ISDIR($vs[2]) && $vs[3] > 1) { $segnala->("$mostrato: !collegamenti_fisici\t$v\t"); next }
        $cambia->($v, \@vs, $mostrato) or next;
        next unless S_ISDIR($vs[2]);
        # Una sottocartella in cui non si entra si segnala; la cartella corrente
        # resta quella di prima, e si va avanti con le altre voci.
        my $sotto = eval { entra($v, \@vs) };
        unless ($sotto) { $segnala->("$mostrato: " . messaggio()); next }
        push @pila, { fh => $sotto, percorso => $mostrato, voci => [voci_di('.')] };
    }
    return 1;
}

sub voci_di {
    opendir(my $d, $_[0]) or rifiuta('errno', $_[0], "$!");
    my @v = grep { $_ ne '.' && $_ ne '..' } readdir $d;
    closedir $d;
    return @v;
}

# Toglie voci (alberi compresi), ciascuna solo se è la voce elencata (percorso,
# identità a coppie). Un controllo e poi rm per nome lascerebbero una finestra in
# cui un altro account mette al nome la cartella di root che vuole vedere
# svuotata: la voce si sposta invece in una cartella privata nuova accanto a lei,
# si controlla lì, dove nessuno può più scambiarla, e rm lavora lì dentro.
sub op_elimina {
    my @a = @_;
    diario();
    for (my $i = 0; $i * 2 < @a; ++$i) {
        last if $fermati;
        my ($percorso, $id) = @a[$i * 2, $i * 2 + 1];
        my $ok = eval {
            my $voce = identita($id, $percorso);
            my ($cartella, $nome) = dividi($percorso);
            vai_in($cartella);
            my @st = lstat $nome or rifiuta('errno', $nome, "$!");
            rifiuta('cambiato', $nome) unless e_quella(\@st, $voce);
            elimina_esatta($nome, $voce, $percorso);
            record($i, 'ok', '');
            1;
        };
        fallito($i, 'errore', messaggio(), $percorso) unless $ok;
    }
    return 0;
}

sub elimina_esatta {
    my ($nome, $voce, $percorso) = @_;
    my ($p, $via, $privata, $diario_voce) = cartella_privata('e', $nome);
    unless (rinomina_senza_sostituire($nome, "$via/x", 1)) {
        my $e = "$!";
        lascia_privata($p, $privata, $diario_voce);
        rifiuta('errno', $nome, $e);
    }
    my @st = lstat "$via/x";
    unless (e_quella(\@st, $voce)) {
        # Non è la voce elencata (scambiata prima dello spostamento): torna al suo nome.
        # Se il nome è di nuovo occupato resta nella cartella privata, e "pulisci" la
        # rimetterà al suo posto quando il nome sarà libero.
        rifiuta('cambiato', $nome, "$privata/x") unless rinomina_senza_sostituire("$via/x", $nome, 1);
        lascia_privata($p, $privata, $diario_voce);
        rifiuta('cambiato', $nome);
    }
    aggiungi_al_diario($diario_voce, 'v');
    my ($uscita, $stato) = rm_contando('x', $p, $percorso);
    # Ciò che rm non ha potuto togliere torna al suo nome: niente resta nascosto.
    rinomina_senza_sostituire("$via/x", $nome, 1) if $stato && lstat "$via/x";
    lascia_privata($p, $privata, $diario_voce) unless lstat "$via/x";
    die "$uscita\n" if $stato < 0;
    if ($stato) { $uscita =~ s/\s+\z//; die(($uscita ne '' ? $uscita : 'rm: ' . ($stato >> 8)) . "\n") }
}

# rm -rf di un nome della cartella corrente (o di quella aperta in $dentro),
# contando le voci tolte (una riga di -v ciascuna); le righe d'errore tornano come
# testo, con $mostrato al posto del nome. In C i messaggi di rm hanno una forma
# sola, e un nome con a capo esce citato su una riga.
sub rm_contando {
    my ($nome, $dentro, $mostrato) = @_;
    pipe(my $r, my $w) or return ("$!", -1);
    my $padre = $$;
    my $pid = fork;
    return ("$!", -1) unless defined $pid;
    if ($pid == 0) {
        avvia_programma($padre);
        close $r;
        chdir $dentro or POSIX::_exit(126) if $dentro;
        $ENV{LC_ALL} = 'C';
        POSIX::dup2(fileno($w), 1);
        POSIX::dup2(fileno($w), 2);
        # Una riga alla volta: con il buffer pieno le righe arriverebbero a blocchi.
        exec '/usr/bin/stdbuf', '-oL', 'rm', '-rfv', '--', "./$nome" if -x '/usr/bin/stdbuf';
        exec 'rm', '-rfv', '--', "./$nome";
        POSIX::_exit(127);
    }
    close $w;
    my $errori = '';
    while (my $riga = <$r>) {
        if ($riga =~ /^removed /) { avanza() }
        elsif (length($errori) < 65536) { $riga =~ s{'\./\Q$nome\E(?=[/'])}{'$mostrato}g if defined $mostrato; $errori .= $riga }
    }
    close $r;
    waitpid($pid, 0);
    return ($errori, $?);
}

# Dimensione, data e impronta di file regolari, letti dal descrittore e mai
# attraverso un collegamento finale: la fotografia di chi apre un file per
# modificarlo, e il controllo prima di rimandarlo. Un file che non c'è dà "assente".
sub op_stato {
    my @a = @_;
    for my $i (0 .. $#a) {
        my $ok = eval {
            my ($cartella, $nome) = dividi($a[$i]);
            vai_in($cartella);
            my @st = lstat $nome;
            unless (@st) {
                if ($!{ENOENT}) { record($i, 'assente', ''); return 1 }
                rifiuta('errno', $nome, "$!");
            }
            rifiuta('collegamento_finale', $nome) if S_ISLNK($st[2]);
            rifiuta('speciale', $nome) unless S_ISREG($st[2]);
            my ($fh) = apri_voce($nome, \@st);
            $fh or rifiuta('errno', $nome, "$!");
            my ($h, $e, $diverso) = impronta_fh($fh, $st[7]);
            close $fh;
            die "$e\n" unless defined $h;
            # Misura e modifica sono quelle di lstat: un file che intanto è cresciuto o
            # si è accorciato non ha quell'impronta, e non si dà.
            rifiuta($diverso, $nome) if $diverso;
            record($i, 'ok', "$st[7] $st[9] $h");
            1;
        };
        fallito($i, 'errore', messaggio(), $a[$i]) unless $ok;
    }
    return 0;
}

# renameat2 con RENAME_NOREPLACE: il nome nuovo non deve esistere, e il controllo
# lo fa il kernel nello stesso passo della rinomina (nessuna finestra fra un lstat
# e rename in cui un altro account pianti lì qualcosa da sostituire).
sub rinomina_senza_sostituire {
    my ($vecchio, $nuovo, $cartella) = @_;
    my $nr = $NR_RENAMEAT2;
    if (defined $nr) {
        # Copie fresche: syscall passa come puntatore solo ciò che non è già un numero.
        my ($o, $n) = ("$vecchio", "$nuovo");
        my $r = syscall($nr, -100, $o, -100, $n, 1);
        return 1 if $r == 0;
        return 0 unless $!{ENOSYS} || $!{EINVAL};
    }
    # Un file system che non la conosce: per un file un collegamento fisico, che
    # fallisce da solo se il nome c'è; per una cartella resta il controllo prima.
    if (!$cartella) {
        link($vecchio, $nuovo) or return 0;
        unlink($vecchio) and return 1;
        my $e = $!; unlink($nuovo); $! = $e; return 0;
    }
    if (lstat $nuovo) { $! = POSIX::EEXIST(); return 0 }
    return rename($vecchio, $nuovo);
}

# Rinomina voci nella loro cartella: percorso, identità e nome nuovo (un
# componente solo) a gruppi. La voce si rinomina com'è (un collegamento resta un
# collegamento) e solo se è ancora quella elencata; un nome nuovo che esiste già
# è un rifiuto, mai una sostituzione. (Fra il controllo e la rinomina, scambiare
# la voce può solo chi scrive la cartella senza sticky, e quello può già
# rinominarla da sé.)
sub op_rinomina {
    my @a = @_;
    for (my $i = 0; $i * 3 < @a; ++$i) {
        my ($percorso, $id, $nuovo) = @a[$i * 3 .. $i * 3 + 2];
        my $ok = eval {
            my $voce = identita($id, $percorso);
            my ($cartella, $nome) = dividi($percorso);
            rifiuta('nome', $nuovo) if $nuovo eq '' || $nuovo eq '.' || $nuovo eq '..' || $nuovo =~ m{[/\0]};
            vai_in($cartella);
            my @st = lstat $nome or rifiuta('errno', $nome, "$!");
            rifiuta('cambiato', $nome) unless e_quella(\@st, $voce);
            unless (rinomina_senza_sostituire($nome, $nuovo, S_ISDIR($st[2]))) {
                rifiuta('esiste', $nuovo) if $!{EEXIST} || $!{ENOTEMPTY};
                rifiuta('errno', $nome, "$!");
            }
            record($i, 'ok', '');
            1;
        };
        fallito($i, 'errore', messaggio(), $percorso) unless $ok;
    }
    return 0;
}

# Scarica come root, senza seguire collegamenti. Argomenti a gruppi: percorso,
# identità, misura elencata, destinazione. Un file regolare si legge dal
# descrittore e al più per la misura elencata (cresciuto: "cambiato"); con la
# destinazione vuota il contenuto torna nel record "dati" (fino a 1 MiB),
# altrimenti va in un file nuovo (600, dell'utente SSH) a quel percorso assoluto,
# in una sua cartella che altri non scrivono: record "copiato" "<misura> <sha256>".
# Un collegamento dà dove punta ("collegamento"), mai ciò a cui porta; una coda,
# un dispositivo, una cartella non si leggono ("saltato" con che cos'è).
sub op_preleva {
    my @a = @_;
    my %destinazioni;
    for (my $i = 0; $i * 4 < @a; ++$i) {
        last if $fermati;
        my ($percorso, $id, $misura, $dest) = @a[$i * 4 .. $i * 4 + 3];
        my $ok = eval {
            my $voce = identita($id, $percorso);
            rifiuta('misura', $percorso, $misura) unless $misura =~ /\A\d{1,18}\z/;
            rifiuta('troppo', $percorso, $misura) if $dest eq '' && $misura > 1 << 20;
            my $verso = $dest eq '' ? undef : destinazione($dest, \%destinazioni);
            my ($cartella, $nome) = dividi($percorso);
            vai_in($cartella);
            preleva_uno($i, $nome, $voce, $misura, $verso);
            avanza();
            1;
        };
        fallito($i, 'errore', messaggio(), $percorso) unless $ok;
    }
    return 0;
}

# La strada (attraverso il descrittore della sua cartella) di un file di
# destinazione di preleva: un nome nuovo in una cartella dell'utente SSH che
# altri non scrivono, raggiunta senza collegamenti di altri account.
sub destinazione {
    my ($dest, $aperte) = @_;
    rifiuta('nome', $dest) unless $dest =~ m{\A/};
    my ($cartella, $nome) = dividi($dest);
    rifiuta('nome', $dest) if $nome =~ /\0/;
    unless ($aperte->{$cartella}) {
        $qui = '';
        vai($cartella);
        my $d;
        sysopen($d, '.', O_RDONLY | O_DIRECTORY) or rifiuta('errno', $cartella, "$!");
        my @c = stat $d;
        rifiuta('estraneo', $cartella) unless $c[4] == $UTENTE && !($c[2] & 022);
        $aperte->{$cartella} = $d;
    }
    return '/proc/self/fd/' . fileno($aperte->{$cartella}) . "/$nome";
}

sub preleva_uno {
    my ($i, $nome, $voce, $misura, $verso) = @_;
    my @st = lstat $nome or rifiuta('errno', $nome, "$!");
    return record($i, 'cambiato', testo_identita(\@st)) unless e_quella(\@st, $voce);
    if (S_ISLNK($st[2])) {
        my $dove = readlink $nome;
        defined $dove or rifiuta('errno', $nome, "$!");
        my @ancora = lstat $nome;
        rifiuta('sostituito', $nome) unless stessa(\@ancora, \@st) && S_ISLNK($ancora[2]);
        return record($i, 'collegamento', $dove);
    }
    unless (S_ISREG($st[2])) {
        my $m = $st[2];
        return record($i, 'saltato', S_ISDIR($m) ? 'cartella' : S_ISFIFO($m) ? 'fifo' : S_ISSOCK($m) ? 'socket'
                                     : S_ISCHR($m) || S_ISBLK($m) ? 'dispositivo' : 'altro');
    }
    # Aperto senza seguire un collegamento e senza attendere (una coda messa al
    # posto del file dopo lstat): ciò che si legge è la voce vista, o niente.
    my $fh;
    sysopen($fh, $nome, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or rifiuta('errno', $nome, "$!");
    my @f = stat $fh;
    return record($i, 'cambiato', testo_identita(\@f)) unless stessa(\@f, \@st) && S_ISREG($f[2]);
    return record($i, 'cambiato', $f[7]) if $f[7] > $misura;
    my ($d, $sha) = (undef, $SHA ? Digest::SHA->new(256) : undef);
    if (defined $verso) {
        sysopen($d, $verso, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or rifiuta('errno', $verso =~ s{.*/}{}r, "$!");
        # Dell'utente SSH da subito: una richiesta uccisa a metà non lascia un file
        # di root nella sua cartella.
        if ($> == 0 && !chown($UTENTE, (getpwuid($UTENTE))[3] // -1, $d)) {
            my $e = "$!"; close $d; unlink $verso; rifiuta('errno', $nome, $e);
        }
    }
    my ($dati, $letti, $errore) = ('', 0, undef);
    while ($letti <= $misura) {
        # Un byte oltre la misura elencata: se c'è, il file è cresciuto durante la lettura.
        my $quanto = $misura - $letti + 1;
        my $n = sysread($fh, my $buf, $quanto < 1 << 20 ? $quanto : 1 << 20);
        if (!defined $n) { next if $!{EINTR}; $errore = "$!"; last }
        last if $n == 0;
        $letti += $n;
        last if $letti > $misura;
        if ($d) { scrivi_tutto($d, $buf) or do { $errore = "$!"; last }; $sha->add($buf) if $sha }
        else { $dati .= $buf }
    }
    my $ora = (stat $fh)[7];
    close $fh;
    if (defined $errore || $letti > $misura) {
        if ($d) { close $d; unlink $verso }
        rifiuta('errno', $nome, $errore) if defined $errore;
        return record($i, 'cambiato', $ora);
    }
    return record($i, 'dati', $dati) unless $d;
    my $h;
    if ($sha) { $h = $sha->hexdigest }
    else {
        my $diverso;
        ($h, $errore, $diverso) = impronta_fh($d, $letti);
        ($h, $errore) = (undef, "!$diverso\t$nome\t") if $diverso;
    }
    close $d;
    unless (defined $h) { unlink $verso; die "$errore\n" if $errore =~ /^!/; rifiuta('errno', $nome, $errore) }
    record($i, 'copiato', "$letti $h");
}

# Il percorso senza collegamenti a cui porta il percorso dato, seguendo solo i
# collegamenti fidati (vedi vai). Record: uno "collegamento" ("nome\tdove") per
# ogni collegamento seguito, poi "ok" con il percorso risolto.
sub op_risolvi {
    my ($percorso) = @_;
    my @strada;
    my $risolto = eval { vai($percorso // '', \@strada) };
    record(0, 'collegamento', $_) for @strada;
    if (defined $risolto) { record(0, 'ok', $risolto) } else { fallito(0, 'errore', messaggio(), $percorso) }
    return 0;
}

# Toglie i temporanei del diario lasciati da richieste che non ci sono più (il
# loro processo è morto): si raggiunge la cartella, che deve essere la stessa, e
# si toglie il temporaneo solo se al suo nome c'è ancora lui (di chi esegue,
# del tipo giusto, con l'inode annotato). Una cartella privata d'eliminazione
# con dentro la voce controllata si svuota; se la voce non era ancora
# controllata, torna al suo nome. Un record "tolto" (il percorso) per temporaneo.
sub op_pulisci {
    my $via = diario();
    my $k = 0;
    for my $voce (sort grep { /\A\d+-[0-9a-f]{16}\z/ } voci_di($via)) {
        last if $fermati;
        my $f;
        sysopen($f, "$via/$voce", O_RDONLY | O_NOFOLLOW) or next;
        my @righe = <$f>;
        close $f;
        chomp @righe;
        my ($tipo, $id_cartella, $cartella, $nome, $pid, $originale) = split /\t/, shift(@righe) // '', -1;
        next unless defined $pid && $pid =~ /\A\d+\z/;
        # Vivo (o di un altro utente, che non si può sapere): la sua richiesta è ancora lì.
        next if kill(0, $pid) || !$!{ESRCH};
        my %altro = map { /\A(\w)\t?(.*)\z/ ? ($1 => $2) : () } @righe;
        ($cartella, $nome, $originale) = map { da_esadecimale($_ // '') } $cartella, $nome, $originale;
        my $percorso = $cartella eq '/' ? "/$nome" : "$cartella/$nome";
        my $tolto = eval {
            rifiuta('nome', $nome) unless $nome =~ /\A\.ormeggio-tmp-/ && $nome !~ m{/};
            # Una cartella che non c'è più non ha più il temporaneo.
            eval { vai_in($cartella); 1 } or do { return 0 if $!{ENOENT}; die $@ };
            my @c = stat '.';
            rifiuta('cambiato', $cartella) unless "$c[0]:$c[1]" eq $id_cartella;
            togli_temporaneo($tipo, $nome, $altro{i}, exists $altro{v}, $originale);
        };
        if ($tolto) { record($k++, 'tolto', $percorso) }
        elsif (!defined $tolto) {
            fallito($k++, 'errore', "$percorso: " . messaggio(), $percorso);
            # Un errore del sistema si riprova la volta dopo; ciò che non è più nostro si lascia.
            next if $@ =~ /^!errno\t/ || $@ !~ /^!/;
        }
        unlink "$via/$voce";
    }
    return 0;
}

# Vero se ha tolto il temporaneo, falso se non c'era più; un rifiuto se al suo
# nome c'è altro.
sub togli_temporaneo {
    my ($tipo, $nome, $inode, $controllata, $originale) = @_;
    my @st = lstat $nome;
    return 0 if !@st && $!{ENOENT};
    rifiuta('errno', $nome, "$!") unless @st;
    # Con l'inode annotato è lui (anche se ha già preso il proprietario della
    # destinazione); senza (uccisa subito dopo la creazione) solo ciò che un
    # temporaneo appena nato può essere: di chi esegue, un file con un solo nome o
    # una cartella vuota.
    if (defined $inode) { rifiuta('cambiato', $nome) unless $inode eq "$st[0]:$st[1]" }
    else { rifiuta('estraneo', $nome) unless $st[4] == $> }
    if ($tipo eq 'f') {
        rifiuta('cambiato', $nome) unless S_ISREG($st[2]) && (defined $inode || $st[3] == 1);
        unlink $nome or rifiuta('errno', $nome, "$!");
        return 1;
    }
    rifiuta('cambiato', $nome) unless S_ISDIR($st[2]) && $st[4] == $> && ($tipo eq 'd' || $tipo eq 'e');
    if (defined $inode) {
        my $d;
        sysopen($d, $nome, O_RDONLY | O_DIRECTORY | O_NOFOLLOW) or rifiuta('errno', $nome, "$!");
        my @q = stat $d;
        rifiuta('sostituito', $nome) unless stessa(\@q, \@st);
        my $x = '/proc/self/fd/' . fileno($d) . '/x';
        # Una cartella nuova mai arrivata al suo nome è vuota: rmdir basta.
        if (lstat $x) {
            if ($tipo eq 'd') { rmdir $x or rifiuta('errno', "$nome/x", "$!") }
            elsif ($controllata) { my ($u, $s) = rm_contando('x', $d); die "$u\n" if $s }
            else { rinomina_senza_sostituire($x, $originale, 1) or rifiuta('errno', $originale, "$!") }
        }
    }
    rmdir $nome or rifiuta('errno', $nome, "$!");
    return 1;
}

# Un comando di shell: lo script arriva alla shell da un tubo (mai negli
# argomenti, che ogni utente del server può leggere); lo standard input è vuoto.
# La shell è la richiesta stessa (exec): il suo limite di tempo lo tiene l'agente.
sub op_sh {
    my ($script) = @_;
    pipe(my $r, my $w) or die "pipe: $!\n";
    my $padre = $$;
    my $scrittore = fork;
    die "fork: $!\n" unless defined $scrittore;
    if ($scrittore == 0) { muori_con_il_padre($padre); close $r; scrivi_tutto($w, $script); POSIX::_exit(0) }
    close $w;
    # Il tubo deve restare aperto attraverso exec (perl lo chiude, di solito).
    if (fileno($r) == 3) { fcntl($r, F_SETFD, 0) } else { POSIX::dup2(fileno($r), 3) }
    $SIG{PIPE} = 'DEFAULT';
    exec '/bin/sh', '/dev/fd/3';
    die "sh: $!\n";
}

my %OPERAZIONI = (sh => \&op_sh, colloca => \&op_colloca, versioni => \&op_versioni,
                  cartelle => \&op_cartelle, attributi => \&op_attributi, elimina => \&op_elimina,
                  stato => \&op_stato, rinomina => \&op_rinomina, preleva => \&op_preleva,
                  pulisci => \&op_pulisci, risolvi => \&op_risolvi, eco => sub { print @_; 0 });

# --- il ciclo -----------------------------------------------------------------
#
# Nessun figlio sopravvive alla sua richiesta né all'agente. Ogni richiesta ha il
# suo gruppo di processi, che se ne va con lei quando finisce (anche ciò che ha
# lasciato in fondo), e muore con l'agente (PR_SET_PDEATHSIG). Quando lo standard
# input si chiude (la connessione non c'è più) nessuno legge più le risposte:
# - le richieste che leggono soltanto (sh, preleva, stato, risolvi, eco) si
#   uccidono subito: niente resta a leggere un file o un dispositivo senza fine;
# - quelle che cambiano file ricevono SIGTERM e si fermano fra una voce e
#   l'altra: il file che hanno in mano arriva fino in fondo (copia, rinomina,
#   annotazione per annullare), mai a metà; dopo $GRAZIA secondi si uccidono comunque.
# Poi l'agente esce. sh ha anche un limite suo di $LIMITE_PROGRAMMI secondi.
my %SUBITO = map { $_ => 1 } qw(sh preleva stato risolvi eco);

my (%lettori, %figli);
my ($ingresso, $chiuso) = ('', 0);

sub avvia {
    my ($id, $op, @arg) = @_;
    if ($op eq 'uccidi') {
        for my $p (keys %figli) {
            next unless $figli{$p}{id} eq $arg[0];
            # Un'eliminazione fermata rimette al suo nome ciò che rm non ha tolto
            # (SIGTERM ferma rm e la richiesta, che poi rinomina); poi si uccide.
            if ($figli{$p}{op} eq 'elimina') { kill 'TERM', -$p; $figli{$p}{scade} = time + 3; next }
            kill 'KILL', -$p;
        }
        return;
    }
    my $f = $OPERAZIONI{$op};
    unless ($f) { manda($id, 'e', "operazione sconosciuta: $op"); manda($id, 'x', 127); return }
    my ($or, $ow, $er, $ew);
    unless (pipe($or, $ow) && pipe($er, $ew)) { manda($id, 'e', "pipe: $!"); manda($id, 'x', 126); return }
    my $pid = fork;
    unless (defined $pid) { manda($id, 'e', "fork: $!"); manda($id, 'x', 126); return }
    if ($pid == 0) {
        POSIX::setpgid(0, 0);
        $SIG{TERM} = sub { $fermati = 1 };
        close $or; close $er;
        $| = 0;
        open(STDIN, '<', '/dev/null');
        POSIX::dup2(fileno($ow), 1);
        POSIX::dup2(fileno($ew), 2);
        close $ow; close $ew;
        # Dopo dup2: un avviso va negli errori di questa richiesta.
        muori_con_il_padre($AGENTE);
        my $codice = eval { $f->(@arg) };
        if (!defined $codice) { my $e = "$@"; print STDERR $e ne '' ? $e : "?\n"; $codice = 125 }
        close STDOUT; close STDERR;
        POSIX::_exit($codice);
    }
    close $ow; close $ew;
    # Anche qui, non solo nel figlio: un "uccidi" che arriva subito trova già il gruppo.
    POSIX::setpgid($pid, $pid);
    $figli{$pid} = { id => $id, aperti => 2, op => $op, scade => $op eq 'sh' ? time + $LIMITE_PROGRAMMI : undef };
    $lettori{fileno $or} = { fh => $or, id => $id, tipo => 'o', pid => $pid };
    $lettori{fileno $er} = { fh => $er, id => $id, tipo => 'e', pid => $pid };
}

# Un figlio che ha chiuso le sue uscite di solito è già finito: lo si attende
# qualche millesimo di secondo. Uno che resta vivo (uscite chiuse prima del
# tempo) non ferma il ciclo e le altre richieste: si riprova a ogni giro. Finito
# lui, se ne va il suo gruppo.
sub raccogli {
    my ($pid, $volte) = @_;
    for my $k (1 .. $volte) {
        my $r = defined $figli{$pid}{stato} ? $pid : waitpid($pid, POSIX::WNOHANG());
        if ($r == $pid || $r < 0) {
            my $stato = $figli{$pid}{stato} // $?;
            my $codice = $r < 0 ? 126 : $stato & 127 ? 128 + ($stato & 127) : $stato >> 8;
            kill 'KILL', -$pid;
            manda(delete($figli{$pid})->{id}, 'x', $codice);
            return;
        }
        select(undef, undef, undef, 0.001) if $k < $volte;
    }
}

# Il ciclo, una volta al secondo almeno: le richieste finite le cui uscite sono
# ancora aperte (qualcosa lasciato in fondo le tiene) perdono il loro gruppo, e
# quelle scadute si uccidono.
sub sorveglia {
    my $ora = time;
    for my $p (keys %figli) {
        my $f = $figli{$p};
        if ($f->{aperti} && !defined $f->{stato} && waitpid($p, POSIX::WNOHANG()) == $p) {
            $f->{stato} = $?;
            kill 'KILL', -$p;
        }
        if (defined $f->{scade} && $ora > $f->{scade}) {
            manda($f->{id}, 'e', "tempo scaduto\n") unless $chiuso;
            kill 'KILL', -$p;
            undef $f->{scade};
        }
    }
}

sub chiusura {
    for my $p (keys %figli) {
        if ($SUBITO{ $figli{$p}{op} }) { kill 'KILL', -$p; next }
        kill 'TERM', $p;
        $figli{$p}{scade} = time + $GRAZIA if !defined $figli{$p}{scade} || $figli{$p}{scade} > time + $GRAZIA;
    }
}

sub richieste {
    while (1) {
        my $a = index($ingresso, "\n");
        return if $a < 0;
        my ($id, $lung) = substr($ingresso, 0, $a) =~ /\A(\d+) (\d+)\z/ or die "richiesta malformata\n";
        return if length($ingresso) < $a + 1 + $lung;
        my $corpo = substr($ingresso, $a + 1, $lung);
        substr($ingresso, 0, $a + 1 + $lung, '');
        # Con un indice e non accorciando il corpo: migliaia di argomenti costano
        # quanto la loro misura, non il suo quadrato.
        my @arg;
        for (my $k = 0; $k < length $corpo;) {
            my $d = index($corpo, ':', $k);
            my $n = $d > $k ? substr($corpo, $k, $d - $k) : '';
            die "argomento malformato\n" unless $n =~ /\A\d+\z/ && $d + 1 + $n <= length $corpo;
            push @arg, substr($corpo, $d + 1, $n);
            $k = $d + 1 + $n;
        }
        avvia($id, @arg);
    }
}

manda(0, 'x', 0);    # pronto
while (!$chiuso || %figli) {
    my $rin = '';
    vec($rin, 0, 1) = 1 unless $chiuso;
    vec($rin, $_, 1) = 1 for keys %lettori;
    my $n = select(my $rout = $rin, undef, undef, 1);
    if ($n < 0) { next if $!{EINTR}; last }
    if (!$chiuso && vec($rout, 0, 1)) {
        my $letti = sysread(STDIN, $ingresso, 1 << 16, length $ingresso);
        if (defined $letti && $letti == 0) { $chiuso = 1 }
        elsif (defined $letti) { richieste() }
        elsif (!$!{EINTR}) { $chiuso = 1 }
        chiusura() if $chiuso;
    }
    for my $fd (keys %lettori) {
        next unless vec($rout, $fd, 1);
        my $l = $lettori{$fd};
        my $dati;
        my $letti = sysread($l->{fh}, $dati, 1 << 16);
        next if !defined $letti && $!{EINTR};
        if ($letti) { manda($l->{id}, $l->{tipo}, $dati) unless $chiuso; next }
        close $l->{fh};
        delete $lettori{$fd};
        my $f = $figli{ $l->{pid} };
        next if --$f->{aperti};
        raccogli($l->{pid}, 20);
    }
    for my $p (keys %figli) { raccogli($p, 1) unless $figli{$p}{aperti} }
    sorveglia();
}
kill 'KILL', -$_ for keys %figli;
