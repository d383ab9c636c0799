// Replaced as this layer's code lands.
namespace qb::placeholder_foundation_errors {
int placeholder();
int placeholder() { return 0; }
}
